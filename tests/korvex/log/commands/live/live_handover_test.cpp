/*
 * Checks that the archive directory is derived from the run directory, and that the search for a
 * run's finished zip goes through nested directories, compares names literally and gives no result
 * for a missing root.
 */
#include "korvex/log/commands/live/live_handover.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace {

namespace fs = std::filesystem;
using korvex::log::commands::archive_root;
using korvex::log::commands::find_job_archive;

TEST(LiveHandover, ArchiveRootLiesBesideTheRunDirectorysParent) {
    EXPECT_EQ(archive_root("/base/runinfo/job1"), fs::path("/base/archive"));
}

TEST(LiveHandover, FindsExactNamesOnlyAndSkipsZipsBeingWritten) {
    support::TempDir root;
    // Read as a glob, `job[1]*?` would match `job11`: the set gives the first 1 and `?` the
    // second. The search has to take the name as it stands.
    const std::string run = "job[1]*?";
    // Names a glob would match but that are not the run's archive.
    root.write("a/job11.zip", "x");
    root.write("a/jobX.zip", "x");
    EXPECT_EQ(find_job_archive(root.path(), run), std::nullopt);
    // A zip still being written has no central directory yet.
    root.write("b/" + run + ".zip", "PK\x03\x04 partial");
    EXPECT_EQ(find_job_archive(root.path(), run), std::nullopt);
    support::ZipBuilder zip;
    zip.file("results.json", "{}");
    fs::path complete = root.path() / "c" / "deep" / (run + ".zip");
    fs::create_directories(complete.parent_path());
    zip.write(complete.string());
    EXPECT_EQ(find_job_archive(root.path(), run), complete);
    EXPECT_EQ(find_job_archive(root.path() / "missing", run), std::nullopt);
}

}  // namespace
