#include "runtime/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <new>
#include <utility>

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

// What says a reader met no file (it goes on to the next one) and what is the machine's failure
// (the read fails with it).
TEST(MachineFailure, TellsTheMachineFromNoFile) {
    const std::pair<int, bool> cases[] = {
        {ENOENT, false}, {ENOTDIR, false}, {EISDIR, false}, {ELOOP, false}, {ENAMETOOLONG, false}, {EXDEV, false},
        {0, false},      {EACCES, true},   {EPERM, true},   {EIO, true},    {ENOSPC, true},       {ESTALE, true},
        {EMFILE, true},  {ENOMEM, true},
    };
    for (const auto& [err, machine] : cases) {
        std::exception_ptr failure;
        try {
            if (err == 0) throw runtime::OSError("no errno");
            runtime::raise_os_error("x", err);
        } catch (...) {
            failure = std::current_exception();
        }
        EXPECT_EQ(runtime::is_machine_failure(failure), machine) << err;
    }
    EXPECT_TRUE(runtime::is_machine_failure(std::make_exception_ptr(std::bad_alloc())));
    EXPECT_FALSE(runtime::is_machine_failure(std::make_exception_ptr(runtime::ValueError("not XML"))));
}
