/*
 * Checks the path functions of runtime::fs, from pure text handling to questions only the file
 * system can answer. The first test works on strings alone, the second depends on HOME, the
 * accounts of the machine and the working directory, and the third builds a small tree with links,
 * because containment has to be judged by where links lead.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/fs/path.hpp"

namespace fs = runtime::fs;

TEST(Path, PosixTextOperations) {
    struct Case {
        const char* in;
        const char* normpath;
        const char* dirname;
        const char* basename;
    };
    // Exactly two leading slashes survive normpath while three collapse to one, and ".." at the
    // root is dropped. dirname and basename only split the text, so "a/../.." gives "a/.." and
    // "..".
    for (const auto& c : std::vector<Case>{
             {"//x.py", "//x.py", "//", "x.py"},
             {"///a", "/a", "///", "a"},
             {"a/../..", "..", "a/..", ".."},
             {"/..", "/", "/", ".."},
             {"./a/./b/", "a/b", "./a/./b", ""},
             {"", ".", "", ""},
             {"a//b", "a/b", "a", "b"},
             {"//a/../b", "//b", "//a/..", "b"},
             {"/a/b/..", "/a", "/a/b", ".."},
             {"../a/..", "..", "../a", ".."},
             {"x", "x", "", "x"}}) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(fs::normpath(c.in), c.normpath);
        EXPECT_EQ(fs::dirname(c.in), c.dirname);
        EXPECT_EQ(fs::basename(c.in), c.basename);
    }
    // An absolute part discards everything before it, so "a" vanishes here.
    EXPECT_EQ(fs::join("a", {"/b", "c"}), "/b/c");
    EXPECT_EQ(fs::join("a/", "b"), "a/b");
    EXPECT_EQ(fs::join("", "b"), "b");
    EXPECT_EQ(fs::join("a", ""), "a/");
}

TEST(Path, ExpandUserAndAbsPath) {
    const char* saved = std::getenv("HOME");
    // Copied because setenv may invalidate the text getenv pointed to.
    std::string old = saved ? saved : "";
    ::setenv("HOME", "/home/tester/", 1);
    EXPECT_EQ(fs::expanduser("~"), "/home/tester");
    EXPECT_EQ(fs::expanduser("~/x/y"), "/home/tester/x/y");
    EXPECT_EQ(fs::expanduser("x/~"), "x/~");
    EXPECT_EQ(fs::expanduser("~no_such_user_here/x"), "~no_such_user_here/x");
    EXPECT_EQ(fs::expanduser("~root/x"), "/root/x");
    ::setenv("HOME", "/", 1);
    // Stripping the trailing slash of HOME must not leave an empty path when HOME is the root
    // itself.
    EXPECT_EQ(fs::expanduser("~"), "/");
    if (saved) ::setenv("HOME", old.c_str(), 1);
    else ::unsetenv("HOME");
    EXPECT_EQ(fs::abspath("/a/./b/../c"), "/a/c");
    EXPECT_EQ(fs::abspath("x/.."), std::filesystem::current_path().string());
}

TEST(Path, IsWithinFollowsSymlinksBeforeParentSteps) {
    auto root = std::filesystem::temp_directory_path() / ("path_test_" + std::to_string(::getpid()));
    auto base = root / "base";
    std::filesystem::create_directories(base / "sub");
    std::filesystem::create_directories(root / "outside" / "deep");
    std::ofstream(base / "sub" / "f.txt") << "x";
    std::ofstream(root / "outside" / "secret") << "x";
    std::filesystem::create_directory_symlink(root / "outside" / "deep", base / "link");
    std::filesystem::create_symlink(base / "sub" / "f.txt", base / "inner_link");
    struct Case {
        std::string path;
        bool inside;
    };
    // "sub/../../base2" ends beside base and shares its name as a prefix, so comparing bare text
    // would wrongly call it inside.
    for (const auto& [path, inside] : std::vector<Case>{
             {"sub/f.txt", true}, {"./sub/../sub/f.txt", true}, {"", true}, {(base / "sub/f.txt").string(), true},
             {"inner_link", true}, {"not/yet/there", true}, {"../outside/secret", false}, {"/etc/passwd", false},
             {"link/x", false}, {"link/../secret", false},  // the kernel resolves link before ".."
             {"sub/../../base2", false}}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(fs::is_within(base.string(), path), inside);
    }
    std::filesystem::remove_all(root);
}
