/*
 * Checks how a program's path is worked out from the path it was started as. A start path that
 * resolves is used, with links followed; one that is empty, missing or names a descriptor gives
 * way to the program's own link under /proc.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "runtime/process/executable.hpp"
#include "support/build_paths.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using runtime::process::executable_path_of;

// This test program, as the tests run it: <build>/bin/test_runtime.
fs::path this_program() { return fs::canonical(KORVEX_TEST_BIN_DIR "/test_runtime"); }

}  // namespace

TEST(ExecutablePath, IsThisProgram) { EXPECT_EQ(runtime::process::executable_path(), this_program()); }

TEST(ExecutablePath, TheStartPathResolvedElseTheProgramsOwnLink) {
    std::error_code ec;
    if (!fs::exists("/proc/self/exe", ec)) GTEST_SKIP() << "no /proc here";
    support::TempDir tmp;
    const fs::path link = tmp.path() / "korvex";
    fs::create_symlink(this_program(), link);
    // A descriptor open now on another file: the number a start by fexecve was named after.
    const std::string other = tmp.write("other", "not the program");
    // The descriptor stays open through the loop, so both paths built from its number do resolve,
    // to the wrong file; the expected answer is still this program.
    const int fd = ::open(other.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct Case {
        std::string started;
        fs::path want;
    };
    // "/bin/sh" shows that a resolvable start path wins even when it names another program.
    const Case cases[] = {
        {link.string(), this_program()},
        {"/bin/sh", fs::canonical("/bin/sh")},
        {"", this_program()},
        {"no/such/dir/korvex", this_program()},
        {"/dev/fd/" + std::to_string(fd), this_program()},
        {"/proc/self/fd/" + std::to_string(fd), this_program()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("started as '" + c.started + "'");
        EXPECT_EQ(executable_path_of(c.started), c.want);
    }
    ::close(fd);
}
