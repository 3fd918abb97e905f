// An archive's directories removed while the viewer serves, where the process test cannot reach:
// what may be taken again at a removed private directory's path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "korvex/log/commands/archive/archive_base.hpp"
#include "korvex/log/commands/archive/remade_dir.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

struct RemovedDirsTest : testing::Test {
    support::TempDir tmp;
    // The viewer's private directories go below the test's own directory.
    support::ScopedEnv tmpdir{"TMPDIR", tmp.str().c_str()};
};

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST_F(RemovedDirsTest, APrivateDirectoryIsMadeAgainAtItsPathOnlyWhereThatIsSafe) {
    struct Case {
        std::string label;
        std::function<void(const fs::path&)> left_there;  // what is at the path now
        bool same_path;
        bool needs_root = false;  // to give a directory away
    };
    const fs::path elsewhere = tmp.path() / "elsewhere";
    fs::create_directory(elsewhere);
    const Case cases[] = {
        {"nothing", [](const fs::path&) {}, true},
        {"a private directory of this user", [](const fs::path& p) { ::mkdir(p.c_str(), 0700); }, true},
        {"a directory others may enter",
         [](const fs::path& p) {
             ::mkdir(p.c_str(), 0700);
             ::chmod(p.c_str(), 0755);
         },
         false},
        {"a link to a directory", [&](const fs::path& p) { fs::create_directory_symlink(elsewhere, p); }, false},
        {"a file", [](const fs::path& p) { std::ofstream(p) << "x"; }, false},
        {"another user's private directory",
         [](const fs::path& p) {
             ::mkdir(p.c_str(), 0700);
             ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         },
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.needs_root && ::geteuid() != 0) continue;
        const fs::path path = korvex::log::commands::make_private_temp_dir();
        fs::remove(path);
        c.left_there(path);
        const fs::path made = korvex::log::commands::remake_private_dir(path);
        EXPECT_EQ(made == path, c.same_path) << made;
        EXPECT_TRUE(S_ISDIR(mode_of(made)));
        EXPECT_EQ(mode_of(made) & 0777, 0700u);
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }
}

}  // namespace
