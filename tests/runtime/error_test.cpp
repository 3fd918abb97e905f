#include "runtime/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(RaiseOsError, KindMessageAndErrno) {
    // The errno travels with the error, so a caller can tell one cause from another whatever
    // path the message names.
    struct Case {
        int err;
        std::string kind, message;
    };
    const Case cases[] = {
        {ENOENT, "FileNotFoundError", "[Errno 2] No such file or directory: '/x/a.log'"},
        {ENOSPC, "OSError", "[Errno 28] No space left on device: '/x/a.log'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        try {
            runtime::raise_os_error("/x/a.log", c.err);
        } catch (const runtime::OSError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(e.what(), c.message);
            EXPECT_EQ(e.error_number(), c.err);
        }
    }
    EXPECT_EQ(runtime::OSError("no errno").error_number(), 0);
}

}  // namespace
