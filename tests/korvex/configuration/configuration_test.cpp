/*
 * Checks how a YAML file becomes a Configuration, how dotted keys reach its values, and how the
 * messages for bad files and bad values read, word for word. Text goes through Configuration::load
 * from a temporary file, a device or a pipe, or a tree of values is handed straight to the
 * constructor; get, lookup and the typed getters then read from it. Loading settles whether the
 * file can be read, its size, encoding, syntax and top-level shape. The type and range of a value
 * are judged only when a typed getter asks for it, so a file with wrong values still loads. A
 * separate check covers how the environment picks the default path.
 */
#include "korvex/configuration/configuration.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "runtime/error.hpp"
#include "runtime/text/utf8.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using korvex::configuration::Configuration;
using runtime::Value;

// The logs section holds both a flat server.host and a nested server mapping. logs.server.host is
// found through the first and logs.server.port through the second, so a lookup must not stop at
// the first spelling that matches part of the key.
TEST(Configuration, DottedKeysFlatOrNested) {
    support::TempDir dir;
    auto file = dir.write("korvex.yaml", R"(
logs:
  server.host: 0.0.0.0
  server:
    port: "8080"
  browser: firefox --new-window
runvane:
  runinfo.archive: /srv/archives
logs.browser: top-level-wins
)");
    Configuration cfg = Configuration::load(file);
    struct Case {
        const char* key;
        Value want;
    };
    // logs.browser is given twice: inside logs as firefox, and as a flat key at the top level. The
    // flat top-level one must win, although it comes last in the file. A missing last part and a
    // wholly unknown key both give the fallback.
    const Case cases[] = {
        {"logs.server.host", "0.0.0.0"},
        {"logs.server.port", "8080"},  // text stays text: the option parser converts it
        {"logs.browser", "top-level-wins"},
        {"logs.server.missing", "fallback"},
        {"nothing", "fallback"},
        {"runvane.runinfo.archive", "/srv/archives"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(cfg.get(c.key, "fallback"), c.want);
    }
    // A section taken out with get keeps its flat keys, so lookup must resolve the rest of the key
    // in it the same way. With no fallback to return, a miss is a null value.
    Value section = cfg.get("runvane", Value::new_map());
    EXPECT_EQ(korvex::configuration::lookup(section, "runinfo.archive"), Value("/srv/archives"));
    EXPECT_TRUE(korvex::configuration::lookup(section, "runinfo.directory").is_null());
}

// An absent file is no error: it gives the same empty configuration as a file of zero bytes, and
// the caller's fallback applies. Other reasons for not opening a file do raise, as
// FilesThatCannotBeReadSayWhy shows.
TEST(Configuration, MissingOrEmptyFileIsEmpty) {
    support::TempDir dir;
    EXPECT_EQ(Configuration::load(dir / "absent.yaml").get("logs.server.host", "localhost"), Value("localhost"));
    EXPECT_EQ(Configuration::load(dir.write("empty.yaml", "")).root().size(), 0u);
}

// A file that only streams: a pipe (process substitution, `KORVEX_CONFIG=<(...)`) or /dev/null.
TEST(Configuration, ReadsFilesThatAreNotRegular) {
    EXPECT_EQ(Configuration::load("/dev/null").root().size(), 0u);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const std::string text = "runvane:\n  runinfo.archive: /srv/archives\n";
    // The 42 bytes fit in the pipe's buffer, so this write returns although nobody is reading yet.
    ASSERT_EQ(::write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(ends[1]);
    // The write end must be closed by now: load reads to the end of the stream, and a pipe ends
    // only when no writer is left. With it open, load would wait forever for more.
    Configuration cfg = Configuration::load("/proc/self/fd/" + std::to_string(ends[0]));
    ::close(ends[0]);
    EXPECT_EQ(cfg.get("runvane.runinfo.archive"), Value("/srv/archives"));
}

// Every fault of the file is one line naming the file and what is wrong with it; "Malformed" only
// for what does not parse.
TEST(Configuration, FaultsNameTheFileAndWhatIsWrong) {
    support::TempDir dir;
    // The path is fixed before the file exists because the expected messages below contain it.
    const std::string file = dir / "korvex.yaml";
    const struct {
        std::string text, message;
    } cases[] = {
        {"logs: [unclosed\n",
         "Malformed configuration file " + file +
             ": not valid YAML at line 2, column 1: while parsing a flow sequence: did not find expected ',' or ']'"},
        {"a: *nowhere\n", "Malformed configuration file " + file + ": not valid YAML: found undefined alias 'nowhere'"},
        {"a: 1\nb: 'caf\xc3\xa9 \xff'\n", "Malformed configuration file " + file + ": not valid UTF-8 at line 2, column 10"},
        {"- a list\n- not sections\n",
         "Configuration file " + file + ": the top level must be a mapping of sections, not a list"},
        {"just text\n", "Configuration file " + file + ": the top level must be a mapping of sections, not 'just text'"},
        {std::string(korvex::configuration::kMaxFileBytes + 1, '#'),
         "Cannot read configuration file " + file + ": longer than 1 MiB: a configuration file holds a few settings"},
    };
    for (const auto& c : cases) {
        // The trace is cut to 40 bytes because the last case is more than a mebibyte of '#'.
        SCOPED_TRACE(c.text.substr(0, 40));
        dir.write("korvex.yaml", c.text);
        try {
            Configuration::load(file);
            // ADD_FAILURE records the miss and lets the loop go on to the remaining cases, where
            // FAIL would leave the test.
            ADD_FAILURE() << "no error";
        } catch (const runtime::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // The bound is a size a configuration never reaches, not one it may just reach.
    dir.write("korvex.yaml", std::string(korvex::configuration::kMaxFileBytes, '#'));
    // A run of '#' is one YAML comment, so exactly kMaxFileBytes bytes load as an empty
    // configuration, while one byte more was refused above.
    EXPECT_EQ(Configuration::load(file).root().size(), 0u);
}

TEST(Configuration, FilesThatCannotBeReadSayWhy) {
    support::TempDir dir;
    // /dev/zero never ends, so the limit has to hold for the bytes read and not for a size asked
    // beforehand. The last path goes through a regular file named plain, which the initialiser
    // creates; that gives "Not a directory" and must not pass for an absent file.
    const struct {
        std::string path, message;
    } cases[] = {
        {dir.path().string(), "Cannot read configuration file " + dir.path().string() + ": Is a directory"},
        {"/dev/zero", "Cannot read configuration file /dev/zero: longer than 1 MiB: a configuration file holds a few settings"},
        {dir.write("plain", "") + "/korvex.yaml", "Cannot read configuration file " + dir.path().string() + "/plain/korvex.yaml: Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            Configuration::load(c.path);
            ADD_FAILURE() << "no error";
        } catch (const runtime::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(Configuration, TypedReadsNameTheKeyOfAWrongValue) {
    support::TempDir dir;
    Configuration cfg = Configuration::load(dir.write("korvex.yaml", R"(
logs:
  server: {host: [1, 2], port: abc}
  browser: firefox
  port_text: "8080"
  port_int: 8080
  port_bool: true
  port_zero: 0
  port_big: 70000
  port_negative: -1
  port_big_text: "70000"
  nothing: null
runvane: 5
site:
  server: 5
  flat.level: [1]
  a: {b: {c: {d: x}}, b.c: 6}
)"));
    const std::string where = "Configuration file " + (dir / "korvex.yaml") + ": ";
    // Turns a read into the text of its ValueError, or into "no error", so that a read which
    // wrongly succeeds shows up as a plain mismatch of strings.
    auto message = [](auto read) {
        try {
            read();
        } catch (const runtime::ValueError& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(cfg.get_text("logs.browser"), "firefox");
    // A key that is absent and a key set to null give the same nullopt, so callers need not tell
    // them apart.
    EXPECT_EQ(cfg.get_text("logs.missing"), std::nullopt);
    EXPECT_EQ(cfg.get_text("logs.nothing"), std::nullopt);
    // get_int converts text made of digits, so a quoted "8080" reads as 8080. get_count is
    // stricter and refuses the same value below.
    EXPECT_EQ(cfg.get_int("logs.port_text"), 8080);
    EXPECT_EQ(cfg.get_int("logs.port_int"), 8080);
    EXPECT_EQ(cfg.get_section("logs").get("browser"), Value("firefox"));
    // An absent section reads as an empty mapping, whereas a section of the wrong type, such as
    // runvane: 5, raises.
    EXPECT_EQ(cfg.get_section("absent").size(), 0u);
    EXPECT_EQ(message([&] { cfg.get_text("logs.server.host"); }), where + "logs.server.host must be a text, not [1, 2]");
    EXPECT_EQ(message([&] { cfg.get_int("logs.server.port"); }), where + "logs.server.port must be a whole number, not 'abc'");
    // A boolean does not count as 1 or 0, and the message writes it as True.
    EXPECT_EQ(message([&] { cfg.get_int("logs.port_bool"); }), where + "logs.port_bool must be a whole number, not True");
    EXPECT_EQ(cfg.get_count("logs.port_int"), 8080);
    EXPECT_EQ(cfg.get_count("logs.missing"), std::nullopt);
    EXPECT_EQ(message([&] { cfg.get_count("logs.port_text"); }), where + "logs.port_text must be a positive whole number, not '8080'");
    EXPECT_EQ(message([&] { cfg.get_count("logs.port_zero"); }), where + "logs.port_zero must be a positive whole number, not 0");
    EXPECT_EQ(message([&] { cfg.get_section("runvane"); }), where + "runvane must be a mapping of keys, not 5");
    // A key in a section that is no mapping names the section: the key cannot be there.
    EXPECT_EQ(message([&] { cfg.get_text("runvane.runinfo.archive"); }), where + "runvane must be a mapping of keys, not 5");
    EXPECT_EQ(message([&] { cfg.get_text("logs"); }), where + "logs must be a text, not a mapping");  // too long to show
    // Every level below the section too, in every spelling of the key: site.a.b.c.d is found
    // through the nested one, yet the flat one says site.a.b.c is 6.
    EXPECT_EQ(message([&] { cfg.get_text("site.server.host"); }), where + "site.server must be a mapping of keys, not 5");
    EXPECT_EQ(message([&] { cfg.get_int("site.server.port"); }), where + "site.server must be a mapping of keys, not 5");
    EXPECT_EQ(message([&] { cfg.get_section("site.flat.level.x"); }), where + "site.flat.level must be a mapping of keys, not [1]");
    // Both spellings of site.a.b.c exist: nested it is a mapping that holds d, flat it is 6. The
    // read must fail even though d could be reached, and the error names the level at fault, not
    // the full key.
    EXPECT_EQ(message([&] { cfg.get_count("site.a.b.c.d"); }), where + "site.a.b.c must be a mapping of keys, not 6");
    EXPECT_EQ(message([&] { cfg.get_text("site.a.b.c.d"); }), where + "site.a.b.c must be a mapping of keys, not 6");
    // A range is the file's to keep, as a type is.
    EXPECT_EQ(cfg.get_int("logs.port_int", 0, 65535), 8080);
    // The bounds are inclusive: 0 is accepted for the range 0 to 65535. A missing key stays
    // nullopt and is not held against the range.
    EXPECT_EQ(cfg.get_int("logs.port_zero", 0, 65535), 0);
    EXPECT_EQ(cfg.get_int("logs.missing", 0, 65535), std::nullopt);
    EXPECT_EQ(message([&] { cfg.get_int("logs.port_big", 0, 65535); }), where + "logs.port_big must be a whole number from 0 to 65535, not 70000");
    EXPECT_EQ(message([&] { cfg.get_int("logs.port_negative", 0, 65535); }), where + "logs.port_negative must be a whole number from 0 to 65535, not -1");
    // Text is converted before the range is checked, and the message still shows it quoted, as
    // written in the file.
    EXPECT_EQ(message([&] { cfg.get_int("logs.port_big_text", 0, 65535); }), where + "logs.port_big_text must be a whole number from 0 to 65535, not '70000'");
    // The type is judged first: 'abc' gets the message without a range, because it is no number at
    // all.
    EXPECT_EQ(message([&] { cfg.get_int("logs.server.port", 0, 65535); }), where + "logs.server.port must be a whole number, not 'abc'");
}

// A long value is cut in a message, between characters: the line must stay UTF-8 to be printed.
// Each character of 2, 3 and 4 bytes, led by 0 to 3 letters, puts the cut at each byte of one.
TEST(Configuration, LongValuesAreCutBetweenCharacters) {
    for (const std::string character : {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}) {
        for (const std::string lead : {"", "a", "ab", "abc"}) {
            std::string text = lead;
            // Forty repeats give at least 80 bytes, well past the 57 that are shown, so each
            // combination is cut.
            for (int i = 0; i < 40; ++i) text += character;
            Value root = Value::new_map();
            root["logs"] = Value::new_map();
            root["logs"]["long"] = Value(text);
            const std::string written = runtime::repr(Value(text));
            const std::string before = "Configuration file /k.yaml: logs.long must be a whole number, not ";
            SCOPED_TRACE(written);
            try {
                // The configuration is built from a tree in memory; the path serves only for the
                // message and no file need exist there.
                Configuration(root, "/k.yaml").get_int("logs.long");
                ADD_FAILURE() << "no error";
            } catch (const runtime::ValueError& e) {
                const std::string message = e.what();
                EXPECT_TRUE(runtime::text::is_valid_utf8(message)) << message;
                // This has to be an ASSERT: the substr below subtracts both lengths and would be
                // wrong for a message without this start and end.
                ASSERT_TRUE(message.starts_with(before) && message.ends_with("...")) << message;
                const std::string shown = message.substr(before.size(), message.size() - before.size() - 3);
                EXPECT_TRUE(written.starts_with(shown)) << shown;
                // Short of the bound by less than one character, never more.
                EXPECT_GT(shown.size() + character.size(), 57u) << shown;
                EXPECT_LE(shown.size(), 57u) << shown;
            }
        }
    }
}

TEST(Configuration, DefaultPathFollowsEnvironment) {
    {
        // The inner block ends this setting before the same variable is set again below, so the
        // two scopes on KORVEX_CONFIG never overlap.
        support::ScopedEnv config("KORVEX_CONFIG", "/etc/korvex/site.yaml");
        EXPECT_EQ(korvex::configuration::default_path(), "/etc/korvex/site.yaml");
    }
    support::ScopedEnv config("KORVEX_CONFIG", nullptr);
    // With KORVEX_CONFIG given as nullptr the path is built from HOME, which is set here so that
    // the result does not depend on who runs the test.
    support::ScopedEnv home("HOME", "/home/alice");
    EXPECT_EQ(korvex::configuration::default_path(), "/home/alice/.korvex/korvex.yaml");
}

}  // namespace
