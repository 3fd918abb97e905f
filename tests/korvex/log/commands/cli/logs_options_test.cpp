/*
 * Tests the view subcommand's options and its refusal of archive paths it cannot use. The
 * configuration is one object shared by the whole process, so each test installs its own before
 * making a ViewSubcommand, and the fixture puts the earlier one back afterwards. Arguments are
 * parsed into values that are either compared directly or handed to run, which has to raise for a
 * missing target or a file that is no zip archive.
 */
#include <gtest/gtest.h>

#include "korvex/configuration/configuration.hpp"
#include "korvex/log/commands/cli/logs.hpp"
#include "runtime/error.hpp"
#include "support/temp_dir.hpp"

namespace {

using korvex::log::commands::logs::ViewSubcommand;
using runtime::Value;

// Swaps in a configuration for one test.
class ConfiguredTest : public ::testing::Test {
protected:
    // Assigns through the reference that configuration() returns, so all code reading the
    // configuration sees the new one. Calling this before the ViewSubcommand is made lets both its
    // construction and the parsing use these values.
    void configure(runtime::Map root) { korvex::configuration::configuration() = korvex::configuration::Configuration(root); }
    void TearDown() override { korvex::configuration::configuration() = saved_; }

private:
    // A copy taken as the fixture is constructed, before the test body can call configure. The
    // test framework makes a new fixture for each test and runs TearDown even after a failed
    // ASSERT, so a test's settings do not reach the next one.
    korvex::configuration::Configuration saved_ = korvex::configuration::configuration();
};

using ViewOptions = ConfiguredTest;

TEST_F(ViewOptions, DefaultsWithoutConfiguration) {
    configure({});
    ViewSubcommand view;
    auto args = korvex::cli::parse_args(view, {});
    const std::pair<const char*, Value> want[] = {
        {"archive", nullptr},  {"latest", false},         {"host", "localhost"},  {"port", 0},
        {"hostname", nullptr}, {"displayed_url", nullptr}, {"reuse_port", false}, {"open_browser", true},
        {"liveview", false},   {"callback_url", nullptr},  {"callback_token", nullptr}, {"job_uid", ""},
        {"keepalive", false},  {"allow_origin", runtime::List{}},
    };
    // Has to stop the test on a mismatch, because the loop below steps through the parsed values
    // by position and could run past their end.
    ASSERT_EQ(args.values().size(), std::size(want));
    size_t i = 0;
    for (const auto& [dest, value] : want) {
        SCOPED_TRACE(dest);
        auto entry = args.values().begin() + static_cast<long>(i++);
        EXPECT_EQ(entry->first, dest);  // registered in this order
        // Comparing the kind too keeps apart values such as 0 and false, however equality treats
        // different kinds.
        EXPECT_EQ(entry->second.kind(), value.kind());
        EXPECT_EQ(entry->second, value);
    }
}

TEST_F(ViewOptions, ConfiguredHostAndPortAreDefaultsHelpStillNamesBuiltIns) {
    // The dotted names are single keys inside logs, not nested maps. The port is given as text and
    // has to arrive as the integer 8765.
    runtime::Map logs{{"server.host", "0.0.0.0"}, {"server.port", "8765"}};
    configure({{"logs", logs}});
    ViewSubcommand view;
    auto args = korvex::cli::parse_args(view, {});
    EXPECT_EQ(args.get("host"), Value("0.0.0.0"));
    EXPECT_EQ(args.get("port"), Value(8765));
    // A value on the command line wins over the configured one.
    EXPECT_EQ(korvex::cli::parse_args(view, {"--port", "1"}).get("port"), Value(1));
    for (const auto& argument : view.parser.arguments()) {
        if (argument.dest == "host") {
            EXPECT_EQ(argument.help, "Host interface to bind to.\nDefault to: localhost");
        } else if (argument.dest == "port") {
            EXPECT_EQ(argument.help, "Interface port to bind to.\n Default to: 0");
        }
    }
}

TEST_F(ViewOptions, DescriptionNamesTheBrowserVariable) {
    configure({});
    ViewSubcommand view;
    EXPECT_NE(view.description().find("set environment variable $BROWSER to your browser"), std::string::npos);
    EXPECT_NE(view.description().find("in reverse \n      order"), std::string::npos);
    EXPECT_TRUE(view.description().ends_with("archive.zip\n    "));
    EXPECT_EQ(view.usage(), "{prog} [archive] [options]");
}

TEST_F(ViewOptions, MissingTargetsFailBeforeAnythingIsOpened) {
    configure({});
    support::TempDir tmp;
    // An ordinary file, used below as if it were a directory: real.zip/inner.zip cannot exist
    // beneath it.
    tmp.write("real.zip", "not a zip");
    std::filesystem::create_symlink(tmp / "gone.zip", tmp / "dangling.zip");
    // The two links point at each other, so resolving either never reaches a file. That has to be
    // reported as not found, like a plain missing path.
    std::filesystem::create_symlink(tmp / "loop_b.zip", tmp / "loop_a.zip");
    std::filesystem::create_symlink(tmp / "loop_a.zip", tmp / "loop_b.zip");
    // The path shown is tidied as text: sub does not exist, yet sub/../missing.zip is reported as
    // missing.zip. Links are not replaced by their targets, so dangling.zip appears under its own
    // name and not as gone.zip.
    const struct {
        std::string given, shown;
    } cases[] = {
        {tmp / "missing.zip", tmp / "missing.zip"},
        {tmp / "sub/../missing.zip", tmp / "missing.zip"},
        {tmp / "dangling.zip", tmp / "dangling.zip"},
        {tmp / "loop_a.zip", tmp / "loop_a.zip"},
        {tmp / "real.zip/inner.zip", tmp / "real.zip/inner.zip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        ViewSubcommand view;
        auto args = korvex::cli::parse_args(view, {c.given, "--no-browser"});
        try {
            view.run(args);
            ADD_FAILURE() << "no error";
        } catch (const runtime::FileNotFoundError& e) {
            EXPECT_EQ(std::string(e.what()), "File not found: " + c.shown);
        }
    }
}

TEST_F(ViewOptions, AFileThatIsNoZipArchiveIsRefusedAsAMissingOneIs) {
    configure({});
    support::TempDir tmp;
    // Neither the name nor the first bytes decide. header-only.zip begins with the signature of a
    // zip entry but has no central directory, the index at the end that makes a file a readable
    // archive. An empty file is refused with the same message, not as a missing one.
    const struct {
        std::string name, content;
    } cases[] = {
        {"text.zip", "not a zip"},
        {"empty.zip", ""},
        {"header-only.zip", "PK\x03\x04 this is no zip archive"},
        {"report.html", "<html></html>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tmp.write(c.name, c.content);
        ViewSubcommand view;
        const std::string given = tmp / c.name;
        auto args = korvex::cli::parse_args(view, {given, "--no-browser"});
        try {
            view.run(args);
            ADD_FAILURE() << "no error";
        } catch (const runtime::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), "File is not a zip archive: " + given);
        }
    }
}

}  // namespace
