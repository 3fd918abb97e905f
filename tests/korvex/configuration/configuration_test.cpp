#include "korvex/configuration/configuration.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "runtime/error.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using korvex::configuration::Configuration;
using runtime::Value;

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
    Value section = cfg.get("runvane", Value::new_map());
    EXPECT_EQ(korvex::configuration::lookup(section, "runinfo.archive"), Value("/srv/archives"));
    EXPECT_TRUE(korvex::configuration::lookup(section, "runinfo.directory").is_null());
}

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
    ASSERT_EQ(::write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(ends[1]);
    Configuration cfg = Configuration::load("/proc/self/fd/" + std::to_string(ends[0]));
    ::close(ends[0]);
    EXPECT_EQ(cfg.get("runvane.runinfo.archive"), Value("/srv/archives"));
}

TEST(Configuration, MalformedFileNamesTheFile) {
    support::TempDir dir;
    const char* bad[] = {"logs: [unclosed\n", "- a list\n- not sections\n", "just text\n"};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        auto file = dir.write("bad.yaml", text);
        try {
            Configuration::load(file);
            ADD_FAILURE() << "no error";
        } catch (const runtime::ValueError& e) {
            EXPECT_NE(std::string(e.what()).find("Malformed configuration file " + file), std::string::npos)
                << e.what();
        }
    }
}

TEST(Configuration, DefaultPathFollowsEnvironment) {
    {
        support::ScopedEnv config("KORVEX_CONFIG", "/etc/korvex/site.yaml");
        EXPECT_EQ(korvex::configuration::default_path(), "/etc/korvex/site.yaml");
    }
    support::ScopedEnv config("KORVEX_CONFIG", nullptr);
    support::ScopedEnv home("HOME", "/home/alice");
    EXPECT_EQ(korvex::configuration::default_path(), "/home/alice/.korvex/korvex.yaml");
}

}  // namespace
