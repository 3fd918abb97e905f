/*
 * Builds small trees of archives in a temporary directory and checks which paths find_all_archives
 * returns and in what order, then checks how archive_roots takes its directories from the
 * configuration. The fixture's file() sets the modification time of what it creates, so the
 * expected orders rest on chosen times and not on when a file was written. Two tests change state
 * of the whole process, the pending stop signal and the global configuration, and put it back
 * before they end because later tests in the same process would see it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <string>

#include <unistd.h>

#include "korvex/configuration/configuration.hpp"
#include "korvex/log/commands/archive/archive_catalog.hpp"
#include "runtime/error.hpp"
#include "runtime/process/stop_signals.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using korvex::log::commands::ArchiveRoots;
using korvex::log::commands::find_all_archives;

// Sets the modification time of `path` to `seconds` after an arbitrary fixed point.
void touch(const fs::path& path, int seconds) {
    // The duration counts from the file clock's own epoch, which need not be 1970, so these times
    // are only good for comparing with each other.
    fs::last_write_time(path, fs::file_time_type(std::chrono::seconds(1'700'000'000 + seconds)));
}

class ArchiveSearch : public ::testing::Test {
protected:
    support::TempDir dir;
    // Neither directory exists until file() creates something below it, so a test that makes no
    // file searches absent roots. The member has to follow dir, which its initializer uses.
    ArchiveRoots roots{dir / "venv/users/alice/archive", dir / "home/.korvex/archive", {}};

    fs::path file(const fs::path& root, std::string_view relative, int mtime) {
        fs::path path = root / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path).put('x');
        // The time is set last, since writing the byte would replace it with the current time.
        touch(path, mtime);
        return path;
    }
};

TEST_F(ArchiveSearch, NewestFirstAndBack) {
    auto a = file(roots.shared_archive, "a.zip", 100);
    auto b = file(roots.user_archive, "b.zip", 200);
    // The second argument asks for live mode and the third for newest first: b at 200 leads a at
    // 100, and false turns that round.
    EXPECT_EQ(find_all_archives(roots, false, true), (std::vector<fs::path>{b, a}));
    EXPECT_EQ(find_all_archives(roots, false, false), (std::vector<fs::path>{a, b}));
}

// A stop signal ends the search (the viewer is about to end), however big the tree: nothing
// further is visited once it is pending.
TEST_F(ArchiveSearch, EndsOnceAStopIsPending) {
    for (int i = 0; i < 20; ++i) file(roots.user_archive, "d" + std::to_string(i) + "/job.zip", i);
    // Finding all 20 first proves that the empty list further down comes from the stop and not
    // from an empty tree.
    ASSERT_EQ(find_all_archives(roots, false, false).size(), 20u);
    {
        // The scope has to be open before the signal is raised: the default action of SIGINT would
        // end the test process.
        runtime::process::StopSignals scope;
        ::raise(SIGINT);
        ASSERT_EQ(runtime::process::stop_pending(), SIGINT);
        EXPECT_EQ(find_all_archives(roots, false, false), std::vector<fs::path>{});
    }
    // A new outermost scope clears the stop, so the tests run after this one in the same
    // process search as usual.
    { runtime::process::StopSignals clears; }
    EXPECT_EQ(runtime::process::stop_pending(), 0);
}

TEST_F(ArchiveSearch, WhatMatchesInArchiveMode) {
    auto deep = file(roots.user_archive, "2024/06/job.zip", 1);
    auto hidden = file(roots.user_archive, ".hidden.zip", 2);
    // The suffix is matched with its case, so JOB.ZIP is left out like notes.txt.
    file(roots.user_archive, "JOB.ZIP", 3);
    file(roots.user_archive, "notes.txt", 4);
    // A directory named like an archive is listed too, and not only files.
    fs::path old = roots.user_archive / "old.zip";
    fs::create_directories(old);
    touch(old, 5);
    EXPECT_EQ(find_all_archives(roots, false, false), (std::vector<fs::path>{deep, hidden, old}));
}

TEST_F(ArchiveSearch, LiveModeGivesRunDirectoriesByTheirOwnTime) {
    file(roots.shared_archive.parent_path() / "runinfo", "job1/reporter.sock", 900);
    file(roots.user_archive.parent_path() / "runinfo", "job2/reporter.sock", 100);
    ArchiveRoots live{roots.shared_archive.parent_path() / "runinfo", roots.user_archive.parent_path() / "runinfo", {}};
    // Creating reporter.sock changed the time of its directory, so the directories get their times
    // only now. By the sockets' times, 900 and 100, job1 would come first; by these, 10 and 20,
    // job2 does.
    touch(live.shared_archive / "job1", 10);
    touch(live.user_archive / "job2", 20);
    EXPECT_EQ(find_all_archives(live, true, true),
              (std::vector<fs::path>{live.user_archive / "job2", live.shared_archive / "job1"}));
}

TEST_F(ArchiveSearch, ConfiguredRootAsConfiguredEvenInsideAnotherRoot) {
    roots.conf_archive = dir / "elsewhere";
    auto c = file(roots.conf_archive, "c.zip", 1);
    EXPECT_EQ(find_all_archives(roots, false, true), (std::vector<fs::path>{c}));

    // Two roots now name the same directory, and its archive is listed once for each: duplicates
    // are not merged.
    roots.conf_archive = roots.user_archive;
    auto u = file(roots.user_archive, "u.zip", 2);
    EXPECT_EQ(find_all_archives(roots, false, false), (std::vector<fs::path>{u, u}));

    // A configured directory that does not exist adds nothing and raises no error.
    roots.conf_archive = dir / "does-not-exist";
    EXPECT_EQ(find_all_archives(roots, false, false), (std::vector<fs::path>{u}));
}

TEST_F(ArchiveSearch, EqualTimesKeepRootOrderBothWays) {
    auto s = file(roots.shared_archive, "s.zip", 50);
    auto u = file(roots.user_archive, "u.zip", 50);
    EXPECT_EQ(find_all_archives(roots, false, true), (std::vector<fs::path>{s, u}));
    // Simply reversing the newest-first list would give u before s; ties follow the order of the
    // roots in both directions.
    EXPECT_EQ(find_all_archives(roots, false, false), (std::vector<fs::path>{s, u}));
}

TEST_F(ArchiveSearch, NothingFoundIsAnEmptyList) {
    EXPECT_TRUE(find_all_archives(roots, false, true).empty());
    EXPECT_TRUE(find_all_archives(roots, true, true).empty());
}

TEST_F(ArchiveSearch, DanglingLinkIsSkippedNotFatal) {
    auto good = file(roots.user_archive, "good.zip", 1);
    // The link's own name matches, but its target never existed, so there is no file behind it to
    // take a time from.
    fs::create_symlink(dir / "gone.zip", roots.user_archive / "dangling.zip");
    EXPECT_EQ(find_all_archives(roots, false, true), (std::vector<fs::path>{good}));
}

TEST_F(ArchiveSearch, UnreadableSubdirectoryIsPassedOver) {
    // Permission bits do not hold root back, so locked/hidden.zip would be found.
    if (geteuid() == 0) GTEST_SKIP() << "root reads every directory";
    auto good = file(roots.user_archive, "good.zip", 1);
    file(roots.user_archive, "locked/hidden.zip", 2);
    fs::permissions(roots.user_archive / "locked", fs::perms::none);
    auto found = find_all_archives(roots, false, true);
    // Access is given back before the check, because removing the temporary directory has to enter
    // this one.
    fs::permissions(roots.user_archive / "locked", fs::perms::owner_all);
    EXPECT_EQ(found, (std::vector<fs::path>{good}));
}

TEST(ArchiveRootsFromConfiguration, ConfiguredDirectoryOnlyWhenNotEmpty) {
    auto& cfg = korvex::configuration::configuration();
    // archive_roots reads this process-wide object, so a copy is kept to restore at the end. The
    // checks in the loop are EXPECT, which carry on after a failure, so a failed check does not
    // skip the restore.
    const auto saved = cfg;
    struct Case {
        const char* name;
        runtime::Value root;
        fs::path archive;
        fs::path live;
    };
    // The dot belongs to the key: both are flat entries of one section, not nested maps. The
    // relative value is expected back unchanged.
    runtime::Map both{{"runinfo.archive", "/srv/a"}, {"runinfo.directory", "rel/run"}};
    runtime::Map empty_text{{"runinfo.archive", ""}};
    const Case cases[] = {
        {"both keys", runtime::Map{{"runvane", both}}, "/srv/a", "rel/run"},
        {"empty text", runtime::Map{{"runvane", empty_text}}, {}, {}},
        {"no section", runtime::Value::new_map(), {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cfg = korvex::configuration::Configuration(c.root);
        auto archive = korvex::log::commands::archive_roots(false);
        auto live = korvex::log::commands::archive_roots(true);
        // Empty text and a missing section both give an empty path.
        EXPECT_EQ(archive.conf_archive, c.archive);
        EXPECT_EQ(live.conf_archive, c.live);
        EXPECT_EQ(archive.conf_key, "runinfo.archive");
        EXPECT_EQ(live.conf_key, "runinfo.directory");
        // The other two roots do not depend on the configuration; only their last component
        // follows the mode.
        EXPECT_EQ(archive.shared_archive.filename(), "archive");
        EXPECT_EQ(live.user_archive.filename(), "runinfo");
        EXPECT_EQ(live.user_archive.parent_path().filename(), ".korvex");
    }
    cfg = saved;
}

}  // namespace
