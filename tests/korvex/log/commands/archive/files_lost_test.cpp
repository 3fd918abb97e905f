// Files that an outside clean-up removed from an extraction (a tmpfiles rule aging them, a user's
// find -delete, an rm -rf that met the viewer writing) come back from the zip file on the next
// read or listing; a name the zip does not hold still fails as missing, and so does every lost
// file once the zip file is gone.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "korvex/log/commands/archive/archive.hpp"
#include "runtime/error.hpp"
#include "runtime/fs/held_dir.hpp"
#include "runtime/fs/made_dir.hpp"
#include "support/log_capture.hpp"
#include "support/run_loop.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace {

namespace fs = std::filesystem;

using korvex::log::commands::Archive;
using runtime::Value;
using support::run_loop;

struct FilesLostTest : testing::Test {
    support::TempDir tmp;
    support::ScopedEnv tmpdir{"TMPDIR", tmp.str().c_str()};
    std::string zip_path = tmp / "job.zip";
    void SetUp() override {
        support::ZipBuilder()
            .file("env.txt", "env\n")
            .file("logs/TaskLog.Task-1", "one\ntwo\n")
            .file("reports/summary.html", "<p>summary</p>\n")
            .write(zip_path);
    }
    void TearDown() override { runtime::fs::forget_recent_held_dirs(); }
};

// The names a listing of the archive shows, files and folders.
std::vector<std::string> listed(Archive& archive) {
    std::vector<std::string> names;
    const Value listing = run_loop(archive.listdir());
    for (const Value& entry : listing.as_list()) names.push_back(entry.at("item_path").as_text());
    return names;
}

TEST_F(FilesLostTest, EachReadAndTheListingBringBackWhatWasRemoved) {
    Archive archive(zip_path);
    const std::vector<std::string> whole = listed(archive);
    const fs::path dir = archive.dir;
    const std::string log = (dir / "logs" / "TaskLog.Task-1").string();

    fs::remove(dir / "env.txt");
    EXPECT_EQ(run_loop(archive.read_file("env.txt")).at("file_content"), Value("env\n"));
    fs::remove(log);
    EXPECT_EQ(run_loop(archive.read_lines_inside(dir, log, 1, 1, 0, -1)).value().at("file_content"), Value("two\n"));
    fs::remove(log);
    EXPECT_EQ(run_loop(archive.read_bytes(log)).at("file_content"), Value("one\ntwo\n"));
    fs::remove(log);
    const auto found = run_loop(archive.file_inside(dir, log));
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->exists()) << "a command scan opens it next";
    fs::remove_all(dir / "reports");
    EXPECT_EQ(listed(archive), whole);
    EXPECT_TRUE(fs::exists(dir / "reports" / "summary.html"));
    EXPECT_EQ(archive.dir, dir) << "the directory itself was never gone";

    // A name the archive does not hold is missing still.
    EXPECT_THROW(run_loop(archive.read_file("not-in-the-archive.txt")), runtime::FileNotFoundError);
    EXPECT_THROW(run_loop(archive.read_file("not-in-the-archive.txt")), runtime::FileNotFoundError);
}

TEST_F(FilesLostTest, WithTheZipFileGoneALostFileIsMissing) {
    Archive archive(zip_path);
    run_loop(archive.extract_archive());
    fs::remove(zip_path);
    fs::remove(archive.dir / "env.txt");
    EXPECT_THROW(run_loop(archive.read_file("env.txt")), runtime::FileNotFoundError);
    EXPECT_EQ(run_loop(archive.read_file("logs/TaskLog.Task-1")).at("file_content"), Value("one\ntwo\n"));
}

// A listing of an extraction directory that a clean-up removed, and the viewer made again, tells
// nothing of the new one: a file a later clean-up removes from the new one still comes back to the
// listing.
TEST_F(FilesLostTest, AListingOfADirectoryMadeAgainTellsNothingOfTheNewOne) {
    Archive archive(zip_path);
    const std::vector<std::string> whole = listed(archive);
    const auto listed_dir = runtime::fs::HeldDir::open(archive.dir, /*follow_link=*/false);
    fs::remove_all(archive.dir);
    run_loop(archive.extract_archive());  // made again, whole
    // The old directory's listing, half removed, comes to ask only now.
    EXPECT_TRUE(run_loop(archive.restore_missing_files(1, listed_dir))) << "the new one is listed again";
    fs::remove(archive.dir / "env.txt");
    EXPECT_EQ(listed(archive), whole);
    EXPECT_TRUE(fs::exists(archive.dir / "env.txt"));
}

// Files a listing leaves out make a whole listing show fewer files than the zip holds: once a look
// finds nothing missing, later listings of as many files look no more, and one that lacks a file
// still brings it back.
TEST_F(FilesLostTest, AWholeListingThatShowsFewerFilesIsLookedAtOnce) {
    support::ZipBuilder().file("env.txt", "env\n").file("lib/x.pyc", "compiled").write(zip_path);
    Archive archive(zip_path);
    const std::vector<std::string> whole = listed(archive);
    EXPECT_EQ(whole, (std::vector<std::string>{"env.txt", "lib"}));
    fs::rename(zip_path, tmp / "aside.zip");
    const auto told = support::logged_lines("korvex.log.commands.archive", [&] {
        for (int ask = 0; ask < 3; ++ask) EXPECT_EQ(listed(archive), whole);
    }, "could not be extracted");
    EXPECT_TRUE(told.empty()) << told.front();
    fs::rename(tmp / "aside.zip", zip_path);
    fs::remove(archive.dir / "env.txt");
    EXPECT_EQ(listed(archive), whole);
}

// Whether a name is a file of the archive is known without reading the zip file: names it lacks,
// asked for again and again, never read it (here it went bad for the while, which any read would
// tell), while a file it holds still comes back. The names stay when the kept model goes.
TEST_F(FilesLostTest, ANameTheArchiveLacksNeverReadsTheZipFile) {
    Archive archive(zip_path);
    run_loop(archive.extract_archive());
    fs::rename(zip_path, tmp / "aside.zip");
    tmp.write("job.zip", "not a zip file");
    const auto told = support::logged_lines("korvex.log.commands.archive", [&] {
        for (int i = 0; i < 100; ++i) {
            const std::string name = "not-in-the-archive-" + std::to_string(i) + ".txt";
            EXPECT_THROW(run_loop(archive.read_file(name)), runtime::FileNotFoundError) << name;
        }
    }, "could not be extracted");
    EXPECT_TRUE(told.empty()) << "the zip file was read: " << told.front();

    fs::rename(tmp / "aside.zip", zip_path);  // the very file extracted
    fs::remove(archive.dir / "env.txt");
    EXPECT_EQ(run_loop(archive.read_file("env.txt")).at("file_content"), Value("env\n"));

    ASSERT_TRUE(archive.drop_kept_model());
    EXPECT_EQ(archive.kept_model_bytes(), 0u) << "the names are no model's";
    fs::rename(zip_path, tmp / "aside.zip");
    const auto told_after = support::logged_lines("korvex.log.commands.archive", [&] {
        EXPECT_THROW(run_loop(archive.read_file("not-in-the-archive.txt")), runtime::FileNotFoundError);
    }, "could not be extracted");
    EXPECT_TRUE(told_after.empty()) << "the zip file was read: " << told_after.front();
}

// A restore reads only the zip file that was extracted: with another one moved to its path, what a
// clean-up removed answers as gone, to a read and a listing, and nothing of the other zip file is
// written beside the files of the first. Once the whole extraction is removed, the other zip file
// is the archive, whole.
TEST_F(FilesLostTest, AnotherZipFileAtThePathGivesNothingBack) {
    Archive archive(zip_path);
    const std::vector<std::string> whole = listed(archive);
    support::ZipBuilder()
        .file("env.txt", "another job's env\n")
        .file("logs/TaskLog.Task-1", "another\n")
        .file("other.txt", "other\n")
        .write(tmp / "other.zip");
    fs::rename(tmp / "other.zip", zip_path);

    fs::remove(archive.dir / "env.txt");
    EXPECT_THROW(run_loop(archive.read_file("env.txt")), runtime::FileNotFoundError);
    const auto found = run_loop(archive.file_inside(archive.dir, "env.txt"));
    EXPECT_TRUE(!found || !found->exists());
    std::vector<std::string> without = whole;
    std::erase(without, "env.txt");
    EXPECT_EQ(listed(archive), without);
    EXPECT_FALSE(fs::exists(archive.dir / "env.txt"));
    EXPECT_FALSE(fs::exists(archive.dir / "other.txt"));
    EXPECT_EQ(support::read_file(archive.dir / "logs" / "TaskLog.Task-1"), "one\ntwo\n");

    fs::remove_all(archive.dir);
    EXPECT_EQ(listed(archive), (std::vector<std::string>{"env.txt", "logs", "logs/TaskLog.Task-1", "other.txt"}));
    EXPECT_EQ(run_loop(archive.read_file("env.txt")).at("file_content"), Value("another job's env\n"));
}

}  // namespace
