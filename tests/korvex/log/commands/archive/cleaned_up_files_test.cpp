// Every file that a result, a section log or a command log reads comes back after an outside
// clean-up removed it (a tmpfiles rule aging the temporary directory), whichever reader wrote it:
// the viewer's own output log of an xUnit result is written again from the results file, Robot's
// output.xml is extracted again, and a results file removed while a parse reads it is read once it
// is back, never taken for a job without results.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "korvex/log/commands/archive/archive.hpp"
#include "korvex/log/commands/parser/core/parser.hpp"
#include "korvex/log/commands/parser/xunit/xunit_producer_support.hpp"
#include "runtime/fs/made_dir.hpp"
#include "runtime/json/json.hpp"
#include "support/build_paths.hpp"
#include "support/native_report.hpp"
#include "support/run_loop.hpp"
#include "support/scoped_env.hpp"
#include "support/served_archive.hpp"
#include "support/temp_dir.hpp"
#include "support/viewer_dir.hpp"
#include "support/zip_builder.hpp"

namespace {

namespace fs = std::filesystem;
using runtime::Value;
using support::run_loop;

struct CleanedUpTest : testing::Test {
    support::TempDir tmp;
    // The viewer's directories go below the test's own, where this test finds them.
    support::ScopedEnv tmpdir{"TMPDIR", (tmp / "viewer").c_str()};
    CleanedUpTest() { fs::create_directory(tmp / "viewer"); }
    void TearDown() override { runtime::fs::forget_recent_held_dirs(); }

    // The viewer's directory holding `name`.
    fs::path dir_holding(const std::string& name) { return support::viewer_dir_holding(tmp / "viewer", name); }
};

// What a page of each section asks: its log, its line page, its first error and its commands, each
// by its status and body.
std::vector<std::string> section_answers(const support::ServedArchive& served) {
    std::vector<std::string> answers;
    const Value results = served.results();
    for (const Value& script : results.at("scripts").as_list()) {
        for (const Value& section : script.at("sections").as_list()) {
            for (const char* page : {"/log", "/logline", "/first_error", "/commands"}) {
                const std::string path = "/sections/" + section.at("id").as_text() + page;
                const auto answer = served.ask(path);
                answers.push_back(path + " " + std::to_string(answer.status) + " " + answer.body);
            }
        }
    }
    return answers;
}

TEST_F(CleanedUpTest, TheXunitOutputLogIsWrittenAgainFromTheResultsFile) {
    const fs::path report = tmp / "gtest.xml";
    xunit_test::run({std::string(KORVEX_TEST_BIN_DIR) + "/xunit-producer-gtest", "--gtest_output=xml:" + report.string()},
                    tmp.path());
    const fs::path zip = tmp / "xunit.zip";
    support::ZipBuilder().file("xunit.xml", support::read_file(report)).file("notes.txt", "n").write(zip.string());
    support::ServedArchive served(zip, tmp.path());
    const std::vector<std::string> before = section_answers(served);
    const fs::path own = dir_holding("xunit-output.log");
    const fs::path extracted = dir_holding("xunit.xml");
    ASSERT_NE(before.size(), 0u);

    fs::remove(own / "xunit-output.log");
    EXPECT_EQ(section_answers(served), before);

    // The results file gone too: it comes back first, and the result stays an xUnit one.
    fs::remove(own / "xunit-output.log");
    fs::remove(extracted / "xunit.xml");
    EXPECT_EQ(section_answers(served), before);
    EXPECT_EQ(served.results().at("meta").at("result_format"), Value("xunit"));
}

TEST_F(CleanedUpTest, RobotOutputIsExtractedAgain) {
    const fs::path zip = tmp / "robot.zip";
    support::ZipBuilder()
        .file("output.xml", support::read_file(fs::path(KORVEX_SOURCE_DIR) / "tests/fixtures/robot/rf6-file.xml"))
        .write(zip.string());
    support::ServedArchive served(zip, tmp.path());
    const std::vector<std::string> before = section_answers(served);
    for (int round = 0; round < 2; ++round) {
        fs::remove(dir_holding("output.xml") / "output.xml");
        EXPECT_EQ(section_answers(served), before) << "round " << round;
    }
}

TEST_F(CleanedUpTest, AResultsFileRemovedBeforeItIsReadIsReadOnceBack) {
    korvex::log::commands::parser::init();
    const fs::path zip = tmp / "native.zip";
    auto report = support::make_native_report({.sections = 3, .job_name = "native job"});
    support::ZipBuilder().file("results.json", runtime::json::dumps(report.document)).file("notes.txt", "n").write(
        zip.string());
    // The native reader, but a clean-up removes its results file once, just after the file was
    // extracted and before the reader opens it.
    using korvex::log::commands::parser::FILE2PARSER;
    std::vector<korvex::log::commands::parser::ParserEntry> registry = FILE2PARSER();
    ASSERT_EQ(registry.front().file_name, "results.json");
    bool removed = false;
    registry.front().make = [&removed, native = registry.front().make](auto& archive, const auto& options) {
        if (!std::exchange(removed, true)) fs::remove(archive.dir / "results.json");
        return native(archive, options);
    };
    korvex::log::commands::Archive archive(zip);
    archive.registry = &registry;
    {
        const auto parsed = run_loop(archive.parse_archive());
        EXPECT_TRUE(removed);
        EXPECT_EQ(parsed->results.at("meta").at("result_format"), Value("yaml"));
        EXPECT_EQ(parsed->results.at("meta").at("job"), Value("native job"));
    }

    // With the zip file gone as well, the parse fails: an error, not an empty job.
    removed = false;
    fs::remove(zip);
    ASSERT_TRUE(archive.drop_kept_model());
    EXPECT_THROW(run_loop(archive.parse_archive()), runtime::FileNotFoundError);
}

}  // namespace
