// Files opened below a held directory: links and ".." that stay below it are followed, nothing
// leads out, a trailing "/" ends at a directory; only a regular file is opened to read; whether
// the directory is still at its path; the names a path gives below it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "runtime/error.hpp"
#include "runtime/fs/held_dir.hpp"
#include "support/descriptors_used_up.hpp"
#include "support/unix_socket.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using runtime::fs::FileAt;
using runtime::fs::HeldDir;
using runtime::fs::UniqueFd;

std::string read_all(const UniqueFd& fd) {
    std::string out(256, '\0');
    const ssize_t n = ::pread(fd.get(), out.data(), out.size(), 0);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// `name` opened below `held` to read gives `content`, or fails with `error` when that is not 0.
void expect_read(const HeldDir& held, const std::string& name, const std::string& content, int error) {
    errno = 0;
    const UniqueFd fd = held.open_below(name, O_RDONLY);
    if (error != 0) {
        EXPECT_FALSE(fd);
        EXPECT_EQ(errno, error) << std::strerror(errno);
    } else {
        ASSERT_TRUE(fd) << std::strerror(errno);
        EXPECT_EQ(read_all(fd), content);
    }
}

struct HeldDirTest : testing::Test {
    support::TempDir tmp;
    fs::path base = tmp.path() / "base";

    void SetUp() override {
        tmp.write("base/a.txt", "a");
        tmp.write("base/sub/b.txt", "b");
        tmp.write("base/sub/deep/c.txt", "c");
        tmp.write("outside.txt", "secret");
        fs::create_symlink("sub/b.txt", base / "link_in");
        fs::create_directory_symlink("sub", base / "link_dir");
        fs::create_symlink("../a.txt", base / "sub/link_parent");
        fs::create_symlink("../outside.txt", base / "link_out");
        fs::create_symlink("../base/a.txt", base / "link_out_and_in");
        fs::create_symlink(base / "a.txt", base / "link_abs");
        fs::create_symlink("loop2", base / "loop1");
        fs::create_symlink("loop1", base / "loop2");
    }
};

TEST_F(HeldDirTest, NamesOpenBelowTheDirectoryOnly) {
    const auto held = HeldDir::open(base, /*follow_link=*/false);
    struct Case {
        std::string name;
        std::string content;  // what is read; empty when the open fails with `error`
        int error = 0;
    };
    const Case cases[] = {
        {"a.txt", "a"},
        {"sub/b.txt", "b"},
        {"./sub/./deep/c.txt", "c"},
        {"sub/../a.txt", "a"},
        {"sub//deep/../b.txt", "b"},
        {"link_in", "b"},
        {"link_dir/deep/c.txt", "c"},
        {"link_dir/../a.txt", "a"},
        {"sub/link_parent", "a"},
        {"../outside.txt", "", EXDEV},
        {"sub/../../outside.txt", "", EXDEV},
        {"../base/a.txt", "", EXDEV},
        {"link_out", "", EXDEV},
        {"link_out_and_in", "", EXDEV},
        {"link_abs", "", EXDEV},
        {(tmp.path() / "outside.txt").string(), "", EXDEV},
        {"loop1", "", ELOOP},
        {"missing.txt", "", ENOENT},
        {"nodir/../a.txt", "", ENOENT},
        {"a.txt/x", "", ENOTDIR},
        {std::string("a.txt\0/../../outside.txt", 24), "", EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_read(*held, c.name, c.content, c.error);
        // Only looking (O_PATH) follows the same rules: a link is not taken for its target.
        const FileAt file(held, c.name);
        EXPECT_EQ(file.leads_out(), c.error == EXDEV || c.error == ELOOP);
        EXPECT_EQ(runtime::fs::stamp_of(file).exists, c.error == 0);
    }
    // The directory itself, by an empty name or one that comes back to it.
    for (const char* self : {"", ".", "sub/..", "link_dir/.."}) {
        SCOPED_TRACE(self);
        const UniqueFd fd = held->open_below(self, O_RDONLY | O_DIRECTORY);
        struct stat st {}, want {};
        ASSERT_TRUE(fd);
        ASSERT_EQ(::fstat(fd.get(), &st), 0);
        ASSERT_EQ(::stat(base.c_str(), &want), 0);
        EXPECT_EQ(st.st_ino, want.st_ino);
    }
    EXPECT_THROW(FileAt(held, "missing.txt").open_read(), runtime::FileNotFoundError);
    EXPECT_FALSE(FileAt((tmp.path() / "outside.txt").string()).leads_out());  // a path leads where it leads
}

TEST_F(HeldDirTest, AbsoluteLinksThroughTheDirectoryAreFollowedBelowItOnlyWhenAllowed) {
    fs::create_directory_symlink(base, tmp.path() / "alias");
    const fs::path alias = tmp.path() / "alias", real = fs::canonical(base);
    fs::create_symlink(real / "a.txt", base / "abs_real");
    fs::create_symlink(alias / "sub/b.txt", base / "abs_alias");
    fs::create_directory_symlink(real / "sub", base / "abs_dir");
    fs::create_symlink(real / "sub/link_parent", base / "abs_to_relative");
    fs::create_symlink(real.string() + "/../outside.txt", base / "abs_climbing_out");
    fs::create_symlink(real / "abs_self", base / "abs_self");
    const auto through = HeldDir::open(alias, /*follow_link=*/true, {.absolute_links_through = true});
    // By default (an archive's directory) no absolute link is followed.
    const auto refusing = HeldDir::open(alias, /*follow_link=*/true);
    struct Case {
        std::string name;
        std::string content;  // what is read; empty when the open fails with `error`
        int error = 0;
        int error_by_default = EXDEV;
    };
    const Case cases[] = {
        {"abs_real", "a"},  // through the directory's real path
        {"abs_alias", "b"},  // through the path it was opened at
        {"abs_dir/deep/c.txt", "c"},
        {"abs_dir/../a.txt", "a"},
        {"abs_to_relative", "a"},
        {"link_in", "b", 0, 0},
        {"abs_climbing_out", "", EXDEV},
        {"link_out", "", EXDEV},
        {"abs_self", "", ELOOP},
        {(base / "a.txt").string(), "", EXDEV},  // a name is never absolute
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_read(*through, c.name, c.content, c.error);
        EXPECT_EQ(FileAt(through, c.name).leads_out(), c.error == EXDEV || c.error == ELOOP);
        const bool opened_by_default = static_cast<bool>(refusing->open_below(c.name, O_RDONLY));
        EXPECT_EQ(opened_by_default ? 0 : errno, c.error_by_default) << std::strerror(errno);
    }
}

TEST_F(HeldDirTest, ANameEndingInASlashEndsAtADirectory) {
    fs::create_symlink("a.txt/", base / "link_file_slash");
    fs::create_symlink("sub/", base / "link_dir_slash");
    const auto held = HeldDir::open(base, /*follow_link=*/false);
    struct Case {
        std::string name;
        std::string dir;  // the directory it opens, below `base`; none when it fails with ENOTDIR
    };
    const Case cases[] = {
        {"a.txt/", ""},
        {"a.txt/.", ""},
        {"a.txt//", ""},
        {"a.txt/./", ""},
        {"a.txt/..", ""},
        {"link_in/", ""},
        {"link_file_slash", ""},
        {"sub/", "sub"},
        {"sub/.", "sub"},
        {"sub/./", "sub"},
        {"sub/deep/../", "sub"},
        {"link_dir/", "sub"},
        {"link_dir/.", "sub"},
        {"link_dir_slash", "sub"},
        {"link_dir_slash/deep/..", "sub"},
        {"link_dir_slash/../sub/deep/.", "sub/deep"},
        {"./", "."},
        {"sub/../", "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        const UniqueFd fd = held->open_below(c.name, O_RDONLY);
        EXPECT_EQ(FileAt(held, c.name).exists(), !c.dir.empty());
        if (c.dir.empty()) {
            EXPECT_FALSE(fd);
            EXPECT_EQ(errno, ENOTDIR) << std::strerror(errno);
            continue;
        }
        ASSERT_TRUE(fd) << std::strerror(errno);
        struct stat st {}, want {};
        ASSERT_EQ(::fstat(fd.get(), &st), 0);
        ASSERT_EQ(::stat((base / c.dir).c_str(), &want), 0);
        EXPECT_EQ(st.st_ino, want.st_ino);
    }
    // After a link whose target ends in "/", ".." goes back from its target.
    EXPECT_EQ(read_all(held->open_below("link_dir_slash/../a.txt", O_RDONLY)), "a");
}

TEST_F(HeldDirTest, WhetherAFileIsThereIsAnErrorToTellWithNoDescriptorLeft) {
    const auto held = HeldDir::open(base, /*follow_link=*/false);
    for (const FileAt& file : {FileAt(held, "a.txt"), FileAt(base / "a.txt"), FileAt(held, "missing")}) {
        SCOPED_TRACE(file.shown());
        int error = 0;
        {
            support::DescriptorsUsedUp used_up;
            try {
                (void)file.exists();
            } catch (const runtime::OSError& e) {
                error = e.error_number();
            }
        }
        EXPECT_EQ(error, EMFILE);
    }
    EXPECT_TRUE(FileAt(held, "a.txt").exists());
    EXPECT_FALSE(FileAt(held, "missing").exists());
}

// A folder that may not be searched hides what is in it: that is no absence of the file.
TEST_F(HeldDirTest, WhetherAFileIsThereBehindARefusalIsAnError) {
    if (::geteuid() == 0) GTEST_SKIP() << "root is refused nothing";
    fs::create_directory(base / "shut");
    std::ofstream(base / "shut" / "in.txt") << "in";
    fs::permissions(base / "shut", fs::perms::none);
    const auto held = HeldDir::open(base, /*follow_link=*/false);
    int error = 0;
    try {
        (void)FileAt(held, "shut/in.txt").exists();
    } catch (const runtime::OSError& e) {
        error = e.error_number();
    }
    fs::permissions(base / "shut", fs::perms::owner_all);
    EXPECT_EQ(error, EACCES);
}

TEST_F(HeldDirTest, OnlyARegularFileIsOpenedToRead) {
    ASSERT_EQ(::mkfifo((base / "pipe").c_str(), 0600), 0);
    // Open for writing here, so that an open that waits for a writer fails this test, not hangs it.
    const UniqueFd writer(::open((base / "pipe").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(writer);
    const UniqueFd bound = support::unix_socket_at((base / "socket").string());
    fs::create_symlink("pipe", base / "link_pipe");
    const auto held = HeldDir::open(base, /*follow_link=*/false);

    for (const FileAt& file : {FileAt(held, "pipe"), FileAt(held, "socket"), FileAt(held, "link_pipe"),
                               FileAt(base / "pipe"), FileAt(base / "socket")}) {
        SCOPED_TRACE(file.shown());
        EXPECT_THROW(file.open_read(), runtime::NotRegularFileError);
    }
    // A directory is refused as its reads were (EISDIR), not taken for a FIFO or a device.
    for (const FileAt& file : {FileAt(held, "sub"), FileAt(base / "sub")}) {
        SCOPED_TRACE(file.shown());
        try {
            file.open_read();
            ADD_FAILURE() << "a directory opened to read";
        } catch (const runtime::NotRegularFileError&) {
            ADD_FAILURE() << "a directory taken for a FIFO or a device";
        } catch (const runtime::OSError& e) {
            EXPECT_EQ(e.error_number(), EISDIR) << e.what();
        }
    }
    // A regular file reads as it always did, its reads waiting for the disk.
    const UniqueFd fd = FileAt(held, "a.txt").open_read();
    EXPECT_EQ(read_all(fd), "a");
    EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(HeldDirTest, TheDirectoryAtItsPathIsTheOneHeldWhateverItsOwnerOrMode) {
    auto held = HeldDir::open(base, /*follow_link=*/false);
    EXPECT_TRUE(held->at_path());
    ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(base.c_str(), 65534, 65534), 0);
    }
    EXPECT_TRUE(held->at_path());
    EXPECT_FALSE(held->removed());

    // Moved away and another directory's link in its place: what it holds is still read.
    fs::create_directory(tmp.path() / "other");
    fs::rename(base, tmp.path() / "away");
    fs::create_directory_symlink(tmp.path() / "other", base);
    EXPECT_FALSE(held->at_path());
    EXPECT_FALSE(held->removed());
    EXPECT_EQ(read_all(held->open_below("a.txt", O_RDONLY)), "a");
    fs::remove(base);

    // Removed, then a new directory made at its path.
    fs::remove_all(tmp.path() / "away");
    EXPECT_TRUE(held->removed());
    EXPECT_FALSE(held->at_path());
    fs::create_directory(base);
    EXPECT_FALSE(held->at_path());
    EXPECT_FALSE(held->open_below("a.txt", O_RDONLY));

    // A directory the user reaches through a link of theirs, held as such.
    fs::create_directory_symlink(base, tmp.path() / "alias");
    held = HeldDir::open(tmp.path() / "alias", /*follow_link=*/true);
    EXPECT_TRUE(held->at_path());
    EXPECT_THROW(HeldDir::open(tmp.path() / "alias", /*follow_link=*/false), runtime::OSError);
    EXPECT_THROW(HeldDir::open(tmp.path() / "none", /*follow_link=*/false), runtime::FileNotFoundError);
}

TEST_F(HeldDirTest, APathGivesTheNameBelowThroughEitherNameOfTheDirectory) {
    fs::create_directory_symlink(base, tmp.path() / "alias");
    const auto held = HeldDir::open(tmp.path() / "alias", /*follow_link=*/true);
    const std::string alias = (tmp.path() / "alias").string(), real = base.string();
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"x/y.log", "x/y.log"},
        {"x/../y.log", "y.log"},
        {"./x//y.log", "x/y.log"},
        {"../alias/y.log", "y.log"},
        {"../base/y.log", "y.log"},
        {"../y.log", std::nullopt},
        {"x/../../y.log", std::nullopt},
        {alias + "/x/y.log", "x/y.log"},
        {real + "/x/y.log", "x/y.log"},
        {alias, ""},
        {alias + "x/y.log", std::nullopt},
        {(tmp.path() / "other/y.log").string(), std::nullopt},
        {"/etc/passwd", std::nullopt},
    };
    for (const auto& [path, name] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(held->name_of(path), name);
    }
}

}  // namespace
