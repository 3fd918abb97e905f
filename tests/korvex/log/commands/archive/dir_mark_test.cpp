// The mark of a directory the viewer made (runtime::fs::kDirMarkName) is the viewer's own file:
// never listed among the archive's files, never served, never written from the zip file, and a
// directory whose mark a clean-up removed is no longer the viewer's to remove.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "korvex/log/commands/archive/archive.hpp"
#include "korvex/log/commands/archive/remade_dir.hpp"
#include "support/log_capture.hpp"
#include "support/run_loop.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace {

namespace fs = std::filesystem;

using korvex::log::commands::Archive;
using runtime::fs::HeldDir;
using runtime::fs::MadeDir;
using support::run_loop;

const std::string kMark(runtime::fs::kDirMarkName);

struct DirMarkTest : testing::Test {
    support::TempDir tmp;
    support::ScopedEnv tmpdir{"TMPDIR", tmp.str().c_str()};
    std::string zip_path = tmp / "job.zip";
};

// The item paths of the archive's listing, one a line.
std::string listed(Archive& archive) {
    const runtime::Value listing = run_loop(archive.listdir());
    std::string paths;
    for (const auto& entry : listing.as_list()) paths += entry.at("item_path").as_text() + "\n";
    return paths;
}

TEST_F(DirMarkTest, TheMarkIsNeverListedServedOrWrittenFromTheArchive) {
    support::ZipBuilder()
        .file("results.json", R"({"meta": {"name": "job"}, "summary": {"pass": 1}, "scripts": []})")
        .file(kMark, "the archive's")
        .file("logs/" + kMark, "a file of the archive's")
        .write(zip_path);
    Archive archive(zip_path);
    std::vector<std::string> told;
    std::string first, again;
    told = support::logged_lines("korvex.log.commands.archive", [&] {
        first = listed(archive);
        // The mark as a directory known by one has it (this file system may know it by numbers).
        if (!fs::exists(archive.dir / kMark)) std::ofstream(archive.dir / kMark) << "0123456789abcdef";
        again = listed(archive);
    }, "were missing");
    EXPECT_EQ(first, "logs\nlogs/" + kMark + "\nresults.json\n");
    EXPECT_EQ(again, first);
    EXPECT_EQ(told, std::vector<std::string>{}) << "no file is taken for missing";
    EXPECT_NE(support::read_file(archive.dir / kMark), "the archive's");

    for (const std::string& path : {kMark, "./" + kMark, "logs/../" + kMark, (archive.dir / kMark).string()}) {
        EXPECT_FALSE(archive.file_at(path)) << path;
        EXPECT_FALSE(archive.file_at(path, &archive.dir)) << path;
        EXPECT_FALSE(run_loop(archive.file_inside(archive.dir, path))) << path;
    }
    EXPECT_TRUE(archive.file_at("logs/" + kMark, &archive.dir));
    run_loop(archive.aexit());
}

TEST_F(DirMarkTest, ADirectoryWhoseMarkIsGoneIsLeftAlone) {
    for (const bool mark_removed : {false, true}) {
        SCOPED_TRACE(mark_removed ? "its mark removed" : "its mark there");
        const fs::path path = tmp.path() / (mark_removed ? "unmarked" : "marked");
        fs::create_directory(path);
        const MadeDir made(HeldDir::open(path, /*follow_link=*/false), MadeDir::KnownBy::mark);
        std::ofstream(path / "a.txt") << "a";
        runtime::fs::forget_recent_held_dirs();
        if (mark_removed) fs::remove(path / kMark);
        korvex::log::commands::remove_made_dir(made);
        EXPECT_EQ(fs::exists(path), mark_removed);
    }
}

}  // namespace
