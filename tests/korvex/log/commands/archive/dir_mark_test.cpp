// The mark of a directory the viewer made (runtime::fs::kDirMarkName) is the viewer's own file:
// never listed among the archive's files, never served, never written from the zip file; a
// directory whose mark a clean-up removed is still the viewer's to remove, and another user's
// holding a copy of it is not.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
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

TEST_F(DirMarkTest, WhatIsRemovedAtTheEndIsTheDirectoryMadeWhateverBecameOfItsMark) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> change;
        bool removed;
        bool needs_root = false;  // to give a directory away
    };
    const Case cases[] = {
        {"its mark there", [](const fs::path&) {}, true},
        {"its mark removed by a clean-up", [](const fs::path& p) { fs::remove(p / kMark); }, true},
        {"another user's with a copy of its mark put at its path",
         [](const fs::path& p) {
             fs::rename(p, p.string() + ".away");
             fs::create_directory(p);
             fs::copy_file(p.string() + ".away/" + kMark, p / kMark);
             std::ofstream(p / "a.txt") << "theirs";
             ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         },
         false, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && ::geteuid() != 0) continue;
        const fs::path path = tmp.path() / ("d" + std::to_string(n++));
        fs::create_directory(path);
        const MadeDir made(HeldDir::open(path, /*follow_link=*/false), MadeDir::KnownBy::mark);
        std::ofstream(path / "a.txt") << "a";
        runtime::fs::forget_recent_held_dirs();
        c.change(path);
        korvex::log::commands::remove_made_dir(made);
        EXPECT_EQ(fs::exists(path), !c.removed);
    }
}

}  // namespace
