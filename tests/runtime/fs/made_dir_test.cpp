// A directory made and known by its identity: held again only when what is at its path is that
// very directory, and kept open only while in use (or among the few held last).
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/error.hpp"
#include "runtime/fs/made_dir.hpp"
#include "support/descriptors_used_up.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using runtime::fs::HeldDir;
using runtime::fs::MadeDir;

// Descriptors open in this process.
size_t open_descriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

MadeDir make(const fs::path& path) {
    fs::create_directory(path);
    return MadeDir(HeldDir::open(path, /*follow_link=*/false));
}

struct MadeDirTest : testing::Test {
    support::TempDir tmp;
    void TearDown() override { runtime::fs::forget_recent_held_dirs(); }
};

TEST_F(MadeDirTest, HeldAgainOnlyWhenWhatIsAtItsPathIsTheDirectoryMade) {
    struct Case {
        std::string what;
        std::function<void(const fs::path&)> change;
        bool held;
    };
    const Case cases[] = {
        {"left alone", [](const fs::path&) {}, true},
        {"given another mode", [](const fs::path& p) { fs::permissions(p, fs::perms::owner_all | fs::perms::others_read); }, true},
        {"removed", [](const fs::path& p) { fs::remove_all(p); }, false},
        {"removed and made again", [](const fs::path& p) { fs::remove_all(p), fs::create_directory(p); }, false},
        {"moved away, another made there",
         [](const fs::path& p) { fs::rename(p, p.string() + ".away"), fs::create_directory(p); }, false},
        {"swapped for a link to itself",
         [](const fs::path& p) { fs::rename(p, p.string() + ".away"), fs::create_directory_symlink(p.string() + ".away", p); },
         false},
        {"replaced by a file", [](const fs::path& p) { fs::remove_all(p), std::ofstream(p) << "x"; }, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        for (const bool in_use : {false, true}) {
            const fs::path path = tmp.path() / ("d" + std::to_string(n++));
            const MadeDir made = make(path);
            runtime::fs::forget_recent_held_dirs();
            // In use: someone still holds it while its path changes; else it was let go.
            const auto user = in_use ? made.hold() : nullptr;
            c.change(path);
            runtime::fs::forget_recent_held_dirs();
            const auto held = made.hold();
            EXPECT_EQ(held != nullptr, c.held) << c.what << (in_use ? ", in use" : "");
            EXPECT_EQ(made.at_path(), c.held) << c.what << (in_use ? ", in use" : "");
            if (held && user) {
                EXPECT_EQ(held, user) << c.what << ": the one in use is handed out";
            }
        }
    }
}

TEST_F(MadeDirTest, OnlyTheDirectoriesInUseOrHeldLastStayOpen) {
    const size_t before = open_descriptors();
    std::vector<MadeDir> made;
    for (int i = 0; i < 100; ++i) made.push_back(make(tmp.path() / ("d" + std::to_string(i))));
    EXPECT_EQ(open_descriptors(), before) << "knowing a directory holds nothing open";

    std::vector<std::shared_ptr<const HeldDir>> in_use;
    for (int i = 0; i < 100; ++i) {
        auto held = made[i].hold();
        ASSERT_TRUE(held) << i;
        if (i % 25 == 0) in_use.push_back(held);
    }
    EXPECT_LE(open_descriptors(), before + runtime::fs::kRecentHeldDirs + in_use.size());
    // A directory held again while in use is the same held directory, not another descriptor.
    EXPECT_EQ(made[0].hold(), in_use[0]);

    runtime::fs::forget_recent_held_dirs();
    EXPECT_EQ(open_descriptors(), before + in_use.size());
    in_use.clear();
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(MadeDirTest, AFailureToLookIsAnErrorNeverARemoval) {
    const MadeDir made = make(tmp.path() / "d");
    runtime::fs::forget_recent_held_dirs();
    {
        // No descriptor left to open it with: nothing is known of what is at its path.
        support::DescriptorsUsedUp used_up;
        int held_errno = 0, look_errno = 0;
        try {
            made.hold();
        } catch (const runtime::OSError& e) {
            held_errno = e.error_number();
        }
        try {
            made.at_path();
        } catch (const runtime::OSError& e) {
            look_errno = e.error_number();
        }
        used_up.release();
        EXPECT_EQ(held_errno, EMFILE);
        EXPECT_EQ(look_errno, EMFILE);
    }
    EXPECT_TRUE(made.hold());
    EXPECT_TRUE(made.at_path());
}

}  // namespace
