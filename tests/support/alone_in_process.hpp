#pragma once
// For tests of process-wide state that a fresh process starts with: the first record numbers, and
// lines without thread tags while no other thread lives. ctest runs every test in a process of its
// own; a run of a whole test binary, where earlier tests drew numbers and left worker threads
// running, skips them instead of failing.
#include <gtest/gtest.h>

namespace support {

inline bool alone_in_process() { return ::testing::UnitTest::GetInstance()->test_to_run_count() == 1; }

}  // namespace support

#define SKIP_UNLESS_ALONE_IN_PROCESS()            \
    if (!::support::alone_in_process())           \
    GTEST_SKIP() << "reads process-wide numbering and threads: runs in a process of its own, as ctest runs it"
