// A directory made and known by its identity (its numbers, or the mark written into it where the
// file system's numbers cannot tell it): held again only when what is at its path is that very
// directory, and kept open only while in use (or among the few held last).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/error.hpp"
#include "runtime/fs/made_dir.hpp"
#include "runtime/fs/unique_fd.hpp"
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

MadeDir make(const fs::path& path, MadeDir::KnownBy known) {
    fs::create_directory(path);
    return MadeDir(HeldDir::open(path, /*follow_link=*/false), known);
}

const char* shown(MadeDir::KnownBy known) { return known == MadeDir::KnownBy::mark ? ", by its mark" : ", by numbers"; }

// The names in `dir`.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

const fs::path kMark(runtime::fs::kDirMarkName);

fs::path away(const fs::path& dir) { return dir.string() + ".away"; }

// Moves `dir` away and makes another directory at its path holding a copy of its mark, as someone
// who read the mark may.
void copy_in_its_place(const fs::path& dir) {
    fs::rename(dir, away(dir));
    fs::create_directory(dir);
    fs::copy_file(away(dir) / kMark, dir / kMark);
}

struct MadeDirTest : testing::Test {
    support::TempDir tmp;
    void TearDown() override { runtime::fs::forget_recent_held_dirs(); }
};

TEST_F(MadeDirTest, HeldAgainOnlyWhenWhatIsAtItsPathIsTheDirectoryMade) {
    struct Case {
        std::string what;
        std::function<void(const fs::path&)> change;
        bool held;          // known by its numbers
        bool held_by_mark;  // known by its mark
        bool needs_root = false;  // to give a directory away
    };
    const Case cases[] = {
        {"left alone", [](const fs::path&) {}, true, true},
        // By a mark, the mode shown at the making is what tells the directory from another user's
        // on a file system that shows modes.
        {"given another mode", [](const fs::path& p) { fs::permissions(p, fs::perms::owner_all | fs::perms::others_read); },
         true, false},
        {"removed", [](const fs::path& p) { fs::remove_all(p); }, false, false},
        // By a mark, a directory of the same owner and mode without a mark is what an age-based
        // clean-up leaves of the one made: nothing tells them apart.
        {"removed and made again", [](const fs::path& p) { fs::remove_all(p), fs::create_directory(p); }, false, true},
        {"moved away, another made there", [](const fs::path& p) { fs::rename(p, away(p)), fs::create_directory(p); },
         false, true},
        {"moved away, another with a mark of its own made there",
         [](const fs::path& p) {
             fs::rename(p, away(p)), fs::create_directory(p);
             std::ofstream(p / kMark) << "0123456789abcdef";
         },
         false, false},
        {"moved away, another user's with a copy of its mark made there",
         [](const fs::path& p) {
             copy_in_its_place(p);
             ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         },
         false, false, true},
        {"moved away, another of another mode with a copy of its mark made there",
         [](const fs::path& p) {
             copy_in_its_place(p);
             fs::permissions(p, fs::status(away(p)).permissions() ^ fs::perms::others_read);
         },
         false, false},
        {"swapped for a link to itself",
         [](const fs::path& p) { fs::rename(p, away(p)), fs::create_directory_symlink(away(p), p); }, false, false},
        {"replaced by a file", [](const fs::path& p) { fs::remove_all(p), std::ofstream(p) << "x"; }, false, false},
        // An age-based clean-up takes the mark as any old file: it is written again.
        {"its mark removed", [](const fs::path& p) { fs::remove(p / kMark); }, true, true},
        {"its mark cut short",
         [](const fs::path& p) { fs::resize_file(p / kMark, runtime::fs::kDirMarkBytes - 1); }, true, false},
        {"its mark made longer", [](const fs::path& p) { std::ofstream(p / kMark, std::ios::app) << "x"; }, true,
         false},
        {"its mark swapped for a link to it",
         [](const fs::path& p) {
             fs::rename(p / kMark, p / "was-mark");
             fs::create_symlink("was-mark", p / kMark);
         },
         true, false},
        {"a FIFO put at its mark's name",
         [](const fs::path& p) { fs::remove(p / kMark), ::mkfifo((p / kMark).c_str(), 0600); }, true, false},
    };
    int n = 0;
    for (const auto known : {MadeDir::KnownBy::numbers, MadeDir::KnownBy::mark}) {
        for (const auto& c : cases) {
            if (c.needs_root && ::geteuid() != 0) continue;
            const bool want = known == MadeDir::KnownBy::mark ? c.held_by_mark : c.held;
            for (const bool in_use : {false, true}) {
                const fs::path path = tmp.path() / ("d" + std::to_string(n++));
                const MadeDir made = make(path, known);
                const std::string mark = support::read_file(path / kMark);
                runtime::fs::forget_recent_held_dirs();
                // In use: someone still holds it while its path changes; else it was let go.
                const auto user = in_use ? made.hold() : nullptr;
                if (known == MadeDir::KnownBy::numbers) std::ofstream(path / kMark) << "0123456789abcdef";
                c.change(path);
                runtime::fs::forget_recent_held_dirs();
                // A directory still in use cannot be another one, whatever is done to its mark.
                const bool held_now = in_use ? c.held : want;
                const auto held = made.hold();
                EXPECT_EQ(held != nullptr, held_now) << c.what << shown(known) << (in_use ? ", in use" : "");
                EXPECT_EQ(made.at_path(), held_now) << c.what << shown(known) << (in_use ? ", in use" : "");
                if (held && user) {
                    EXPECT_EQ(held, user) << c.what << ": the one in use is handed out";
                }
                if (held && !user && known == MadeDir::KnownBy::mark) {
                    EXPECT_EQ(support::read_file(path / kMark), mark) << c.what << ": its mark is there as written";
                }
            }
        }
    }
}

TEST_F(MadeDirTest, AMarkIsWrittenOnlyWhereTheDirectoryIsKnownByIt) {
    const MadeDir by_numbers = make(tmp.path() / "numbers", MadeDir::KnownBy::numbers);
    EXPECT_EQ(names_in(tmp.path() / "numbers"), std::vector<std::string>{});

    std::string marks[2];
    for (int i = 0; i < 2; ++i) {
        const fs::path path = tmp.path() / ("mark" + std::to_string(i));
        const MadeDir made = make(path, MadeDir::KnownBy::mark);
        EXPECT_EQ(made.known_by(), MadeDir::KnownBy::mark);
        // Its own file, and nothing of the writing left beside it.
        EXPECT_EQ(names_in(path), std::vector<std::string>{std::string(runtime::fs::kDirMarkName)});
        struct stat st {};
        ASSERT_EQ(::lstat((path / kMark).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        marks[i] = support::read_file(path / kMark);
        EXPECT_EQ(marks[i].size(), runtime::fs::kDirMarkBytes);
    }
    EXPECT_NE(marks[0], marks[1]) << "each directory has a mark of its own";
}

// Whether a second open of `dir` can take an exclusive BSD lock on it, as systemd-tmpfiles tries
// before it cleans a directory up.
bool clean_up_may_lock(const fs::path& dir) {
    const runtime::fs::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return true;
    EXPECT_EQ(errno, EWOULDBLOCK);
    return false;
}

TEST_F(MadeDirTest, AgeBasedCleanUpsAreKeptOutOfADirectoryWhileItIsHeld) {
    for (const auto known : {MadeDir::KnownBy::numbers, MadeDir::KnownBy::mark}) {
        SCOPED_TRACE(shown(known));
        const fs::path path = tmp.path() / (known == MadeDir::KnownBy::mark ? "mark" : "numbers");
        fs::create_directory(path);
        auto making = HeldDir::open(path, /*follow_link=*/false);
        const MadeDir made(making, known);
        EXPECT_FALSE(clean_up_may_lock(path)) << "held since its making";
        making.reset();
        EXPECT_TRUE(clean_up_may_lock(path)) << "let go of";
        auto held = made.hold();
        ASSERT_TRUE(held);
        EXPECT_FALSE(clean_up_may_lock(path)) << "held again";
        held.reset();
        runtime::fs::forget_recent_held_dirs();
        EXPECT_TRUE(clean_up_may_lock(path)) << "let go of again";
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

// The errno of hold() and of at_path() while every descriptor is in use but `spare` of them.
std::pair<int, int> look_errors(const MadeDir& made, int spare) {
    std::vector<int> kept;
    for (int i = 0; i < spare; ++i) kept.push_back(::dup(STDERR_FILENO));
    support::DescriptorsUsedUp used_up;
    for (int fd : kept) ::close(fd);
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
    return {held_errno, look_errno};
}

TEST_F(MadeDirTest, AFailureToLookIsAnErrorNeverARemoval) {
    struct Case {
        const char* what;
        MadeDir::KnownBy known;
        int spare;
    };
    const Case cases[] = {
        // Nothing is known of what is at its path.
        {"no descriptor left", MadeDir::KnownBy::numbers, 0},
        {"no descriptor left, known by its mark", MadeDir::KnownBy::mark, 0},
        // The directory at the path opens, its mark does not.
        {"one descriptor left, known by its mark", MadeDir::KnownBy::mark, 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const MadeDir made = make(tmp.path() / ("d" + std::to_string(n++)), c.known);
        runtime::fs::forget_recent_held_dirs();
        EXPECT_EQ(look_errors(made, c.spare), std::pair(EMFILE, EMFILE));
        EXPECT_TRUE(made.hold());
        EXPECT_TRUE(made.at_path());
        runtime::fs::forget_recent_held_dirs();
    }
}

// Files this process writes may not grow past `bytes` while it lives (writes fail with EFBIG).
class FileSizeLimited {
public:
    explicit FileSizeLimited(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &before_);
        was_ = ::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit {bytes, before_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimited() {
        ::setrlimit(RLIMIT_FSIZE, &before_);
        ::signal(SIGXFSZ, was_);
    }

private:
    struct rlimit before_ {};
    sighandler_t was_;
};

TEST_F(MadeDirTest, AMarkThatCannotBeWrittenAgainFailsTheHoldNeverARemoval) {
    const fs::path path = tmp.path() / "d";
    const MadeDir made = make(path, MadeDir::KnownBy::mark);
    runtime::fs::forget_recent_held_dirs();
    const std::string mark = support::read_file(path / kMark);
    fs::remove(path / kMark);
    {
        const FileSizeLimited no_room(0);
        EXPECT_THROW(made.hold(), runtime::OSError);
        EXPECT_TRUE(made.at_path()) << "a look alone writes nothing";
    }
    EXPECT_EQ(names_in(path), std::vector<std::string>{}) << "nothing of the writing is left";
    EXPECT_TRUE(made.hold());
    EXPECT_EQ(support::read_file(path / kMark), mark);
}

}  // namespace
