/*
 * Exercises a process-wide registry of finalizers, fork hooks and loaded-module names. That state
 * belongs to the process, not to a fixture, so the tests drain the finalizers and remove the hooks
 * they register before they end. The fork test carries the child's findings back through its exit
 * status, because an expectation that failed in the child would not show in the parent's results.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/process/after_fork.hpp"
#include "support/log_capture.hpp"

namespace process = runtime::process;

TEST(ProcessFacilities, FinalizersRunByPriorityOnceAndSurviveErrors) {
    std::vector<std::string> ran;
    support::StderrCapture err;
    // Higher priorities run first, and among equals the later registration wins: the two at 10
    // give "second high", then "first high"; the one at 5 throws, and -9999 still runs last.
    process::register_finalizer([&] { ran.push_back("low"); }, -9999);
    process::register_finalizer([&] { ran.push_back("first high"); }, 10);
    process::register_finalizer([&] { throw std::runtime_error("finalizer broke"); }, 5);
    process::register_finalizer([&] { ran.push_back("second high"); }, 10);
    auto cancelled = process::register_finalizer([&] { ran.push_back("cancelled"); }, 0);
    process::cancel_finalizer(cancelled);
    process::run_finalizers();
    // A second run must add nothing to the list, since the first one used the finalizers up.
    process::run_finalizers();
    EXPECT_EQ(ran, (std::vector<std::string>{"second high", "first high", "low"}));
    EXPECT_NE(err.text().find("finalizer broke"), std::string::npos);
    EXPECT_EQ(process::pending_finalizers(), 0u);
}

namespace {
int hook_calls = 0;
void count_call(void* object) { hook_calls += *static_cast<int*>(object); }
void broken_hook(void*) { throw std::runtime_error("hook broke"); }
}  // namespace

TEST(ProcessFacilities, ForkRunsHooksInTheChildOnlyAndDropsInheritedFinalizers) {
    int weight = 1;
    auto broken = process::register_after_fork(nullptr, &broken_hook);
    auto counting = process::register_after_fork(&weight, &count_call);
    bool parent_finalizer_ran = false;
    process::register_finalizer([&] { parent_finalizer_ran = true; }, 0);
    pid_t pid = process::fork();
    if (pid == 0) {
        // The broken hook did not stop the next one; the parent's finalizer is not ours.
        process::exit_child(hook_calls == 1 && process::pending_finalizers() == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The child counted in its own copy of memory, so a nonzero value here would mean the hooks
    // ran in the parent too.
    EXPECT_EQ(hook_calls, 0);
    EXPECT_TRUE(process::remove_after_fork(broken));
    EXPECT_TRUE(process::remove_after_fork(counting));
    EXPECT_FALSE(process::remove_after_fork(counting));
    // The fork dropped the finalizer from the child's registry alone; the parent's copy is still
    // due.
    process::run_finalizers();
    EXPECT_TRUE(parent_finalizer_ran);
}

TEST(ProcessFacilities, LoadedModules) {
    EXPECT_FALSE(process::is_module_loaded("korvex.tests.module"));
    process::mark_module_loaded("korvex.tests.module");
    EXPECT_TRUE(process::is_module_loaded("korvex.tests.module"));
}
