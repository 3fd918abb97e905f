// Error texts name run files relative to the run directory.
#include "korvex/log/commands/live/run_relative_text.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

using korvex::log::commands::relative_to_run;

TEST(RelativeToRun, RunFilesLoseTheServerPath) {
    const std::filesystem::path run = "/runs/job1";
    // The match must end at a path boundary: job10 begins with the text of job1 but is another
    // directory and stays whole. The run directory itself becomes a dot, not an empty name.
    const std::pair<std::string, std::string> cases[] = {
        {"[Errno 2] No such file or directory: '/runs/job1/TaskLog.x'", "[Errno 2] No such file or directory: 'TaskLog.x'"},
        {"'/runs/job1/a/b.txt' and '/runs/job1/c'", "'a/b.txt' and 'c'"},
        {"not a regular file: '/runs/job1'", "not a regular file: '.'"},
        {"'/runs/job10/x'", "'/runs/job10/x'"},
        {"'/etc/passwd' is outside", "'/etc/passwd' is outside"},
        {"nothing to change", "nothing to change"},
    };
    for (const auto& [given, want] : cases) EXPECT_EQ(relative_to_run(given, run), want) << given;
    // A trailing slash on the run directory must not change the result.
    EXPECT_EQ(relative_to_run("'/runs/job1/x'", "/runs/job1/"), "'x'");
}

TEST(RelativeToRun, TheResolvedSpellingToo) {
    support::TempDir base;
    std::filesystem::create_directories(base.path() / "real" / "job");
    std::filesystem::create_directory_symlink(base.path() / "real", base.path() / "link");
    const auto given = base.path() / "link" / "job";
    // canonical fails on a missing path, so the directories and the link are made first. The
    // resolved text goes through real and the given one through link; a message may carry either,
    // so both have to be cut.
    const std::string resolved = std::filesystem::canonical(given).string();
    EXPECT_EQ(relative_to_run("'" + resolved + "/TaskLog.x'", given), "'TaskLog.x'");
    EXPECT_EQ(relative_to_run("'" + given.string() + "/TaskLog.x'", given), "'TaskLog.x'");
}

}  // namespace
