/*
 * Runs real programs through the child-process wrapper and checks their output, exit status and
 * reaping. Each Child test drives a coroutine to its end on a loop, and the Child lives inside
 * that coroutine, so its destructor has run by the time the test looks at the pid. The last test
 * starts a detached program, which it can follow only through the file that program creates.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "runtime/error.hpp"
#include "runtime/process/process.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"

namespace {

using runtime::aio::Task;
using runtime::process::Child;
namespace asio = boost::asio;

// Braced lists of texts inside a coroutine trip GCC 12 ("array used as initializer").
template <class... Args>
std::vector<std::string> argv(Args... args) {
    return {std::string(args)...};
}

// Signal 0 delivers nothing and just looks the pid up. An exited child that was not waited for
// still has its pid, so ESRCH shows that it was reaped as well as ended.
bool pid_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Gathers output until a read gives 0 bytes, which is the end of the stream. The child must be one
// that ends or closes its output, or this does not return.
Task<std::string> read_all(Child& child) {
    std::string out;
    char buf[4096];
    while (size_t n = co_await child.read_some(buf, sizeof buf)) out.append(buf, n);
    co_return out;
}

TEST(Child, ArgumentsAreNeverShellSyntax) {
    auto [out, status] = support::run_loop([]() -> Task<std::pair<std::string, int>> {
        // printf repeats its format for each argument left, so every argument comes back followed
        // by a bar, and one that a shell had expanded or split would show.
        Child child(co_await asio::this_coro::executor, argv("printf", "%s|", "$(id)", "a;b", "*", "--"));
        std::string text = co_await read_all(child);
        int status = co_await child.wait();
        co_return std::pair<std::string, int>(text, status);
    }());
    EXPECT_EQ(out, "$(id)|a;b|*|--|");
    EXPECT_EQ(status, 0);
}

TEST(Child, ExitStatusAndMissingProgram) {
    int status = support::run_loop([]() -> Task<int> {
        Child child(co_await asio::this_coro::executor, argv("false"));
        co_return co_await child.wait();
    }());
    EXPECT_EQ(status, 1);
    // The constructor itself throws when the program cannot be found, and the exception travels
    // through the coroutine and the loop to the caller.
    EXPECT_THROW(support::run_loop([]() -> Task<void> {
                     Child child(co_await asio::this_coro::executor, argv("korvex-no-such-program-xyz"));
                     co_return;
                 }()),
                 runtime::FileNotFoundError);
}

TEST(Child, ReadNowDoesNotWaitAndTerminateReaps) {
    pid_t pid = support::run_loop([]() -> Task<pid_t> {
        Child child(co_await asio::this_coro::executor, argv("sleep", "30"));
        char buf[16];
        EXPECT_EQ(child.read_now(buf, sizeof buf), 0u);
        EXPECT_FALSE(child.poll());
        // An end by signal is reported as the negative signal number, which keeps it apart from
        // exit statuses.
        EXPECT_EQ(co_await child.terminate(), -SIGTERM);
        EXPECT_EQ(co_await child.terminate(), -SIGTERM);  // again: no signal to a reused pid
        co_return child.pid();
    }());
    EXPECT_TRUE(pid_gone(pid));
}

TEST(Child, TerminateEscalatesToKillAfterGrace) {
    // A child that ignores SIGTERM, so only the kill ends it.
    int status = support::run_loop([]() -> Task<int> {
        Child child(co_await asio::this_coro::executor,
                    argv("perl", "-e", "$SIG{TERM}='IGNORE'; $|=1; print qq(ready\\n); sleep 30"));
        char buf[16];
        // Wait for "ready" first: a SIGTERM that came before perl had set its handler would end it
        // at once, and the status would be -SIGTERM.
        co_await child.read_some(buf, sizeof buf);
        co_return co_await child.terminate(std::chrono::milliseconds(50));
    }());
    EXPECT_EQ(status, -SIGKILL);
}

TEST(Child, DestructorReapsARunningChild) {
    pid_t pid = support::run_loop([]() -> Task<pid_t> {
        Child child(co_await asio::this_coro::executor, argv("sleep", "30"));
        // The child is left running on purpose, with no wait or terminate, so the destructor has
        // to do both.
        co_return child.pid();
    }());
    EXPECT_TRUE(pid_gone(pid));
}

TEST(SpawnDetached, RunsTheProgramAndLeavesNoChildOfOurs) {
    support::TempDir tmp;
    std::string marker = tmp / "started";
    runtime::process::spawn_detached({"touch", "--", marker});
    // Nothing tells us when a detached program is done, so look for its file up to 500 times, 10
    // ms apart, about 5 s in all.
    for (int i = 0; i < 500 && !std::filesystem::exists(marker); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(std::filesystem::exists(marker));
    int status = 0;
    // With WNOHANG a result of 0 would mean a child that still runs; -1 with ECHILD means there is
    // none at all, so this also relies on the earlier tests having reaped theirs.
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);  // the middle process is reaped, nothing else is ours
    EXPECT_EQ(errno, ECHILD);
    EXPECT_THROW(runtime::process::spawn_detached({"korvex-no-such-program-xyz"}), runtime::FileNotFoundError);
}

}  // namespace
