// A log window copied to a descriptor: what a failed copy names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "korvex/log/commands/files/file_window.hpp"
#include "runtime/error.hpp"
#include "runtime/fs/unique_fd.hpp"
#include "support/temp_dir.hpp"

namespace {

using korvex::log::commands::copy_window;

// A write names the file the caller says it writes (a save's name in /tmp, not the log it reads);
// a read names the log it reads.
TEST(CopyWindow, AFailureNamesTheFileItFailsOn) {
    support::TempDir tmp;
    const std::string log = tmp.write("JobLog.PreJob", std::string(300'000, 'x'));
    struct Case {
        std::string what;
        std::string source;
        const char* sink;
        std::string message;
    };
    const Case cases[] = {
        {"a write to a full disk", log, "/dev/full", "[Errno 28] No space left on device: '/tmp/Task-1.log'"},
        // Page 0 of the process's own memory is never mapped: its read fails.
        {"a read that fails", "/proc/self/mem", "/dev/null", "[Errno 5] Input/output error: '/proc/self/mem'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        runtime::fs::UniqueFd out(::open(c.sink, O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(out);
        try {
            copy_window(c.source, 0, 200'000, out.get(), "/tmp/Task-1.log");
            ADD_FAILURE() << "copied";
        } catch (const runtime::OSError& e) {
            EXPECT_STREQ(e.kind(), "OSError");
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

}  // namespace
