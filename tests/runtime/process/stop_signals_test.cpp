#include "runtime/process/stop_signals.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

bool in(const sigset_t& set, int signal) { return sigismember(&set, signal) == 1; }

// A stop signal that comes while the stop signals are blocked (a program's first instruction
// until its first scope) waits for the scope and is caught there, even one inherited as ignored;
// the scope's end blocks them again.
TEST(StopSignals, CatchesAStopThatCameWhileBlocked) {
    struct Case {
        int signal;
        void (*disposition)(int);
    };
    const Case cases[] = {{SIGINT, SIG_DFL}, {SIGTERM, SIG_DFL}, {SIGINT, SIG_IGN}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(sigabbrev_np(c.signal)) + (c.disposition == SIG_IGN ? " ignored" : ""));
        struct sigaction given {}, before {};
        given.sa_handler = c.disposition;
        ASSERT_EQ(::sigaction(c.signal, &given, &before), 0);
        runtime::process::block_stop_signals();
        ::raise(c.signal);
        {
            runtime::process::StopSignals scope;
            EXPECT_EQ(runtime::process::stop_pending(), c.signal);
        }
        sigset_t mask, pending;
        ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        ::sigpending(&pending);
        EXPECT_TRUE(in(mask, c.signal));
        EXPECT_FALSE(in(pending, c.signal));
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, c.signal);
        ::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
        ::sigaction(c.signal, &before, nullptr);
    }
}

// How a child run through `start_up` ended: its exit status (-1: by a signal) and what it wrote
// to standard error.
struct Ended {
    int status = -1;
    std::string err;
};

// Runs `start_up` in a child whose standard error is captured; once it says it is ready (a byte
// on `ready`), sends it `signal` (0: none). The child is killed should it not end in 60 s.
Ended run_child(void (*start_up)(int ready), int signal) {
    int ready[2], err[2];
    if (::pipe(ready) != 0 || ::pipe(err) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(err[1], STDERR_FILENO);
        ::close(ready[0]);
        ::close(err[0]);
        start_up(ready[1]);
        ::_exit(2);
    }
    ::close(ready[1]);
    ::close(err[1]);
    char byte;
    pollfd wait_ready{ready[0], POLLIN, 0};
    if (::poll(&wait_ready, 1, 60000) == 1 && ::read(ready[0], &byte, 1) == 1 && signal) ::kill(child, signal);
    Ended ended;
    pollfd wait_end{err[0], POLLIN, 0};
    char buffer[256];
    while (::poll(&wait_end, 1, 60000) == 1) {
        const ssize_t n = ::read(err[0], buffer, sizeof buffer);
        if (n <= 0) break;
        ended.err.append(buffer, static_cast<size_t>(n));
    }
    ::kill(child, SIGKILL);  // a no-op when it ended
    int status = 0;
    ::waitpid(child, &status, 0);
    ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ::close(ready[0]);
    ::close(err[0]);
    return ended;
}

// Waits where nothing ever comes, as start-up does on a FIFO nobody writes.
[[noreturn]] void wait_for_nothing(int ready) {
    int never[2];
    if (::pipe(never) != 0) ::_exit(2);
    if (::write(ready, "r", 1) != 1) ::_exit(2);
    char byte;
    for (;;) {
        [[maybe_unused]] ssize_t n = ::read(never[0], &byte, 1);
    }
}

// Until start-up makes something it must remove, a stop ends it where it stands, whatever it
// waits on, with its farewell and status 0; one pending before does so at once. Once the stop
// is deferred, it is only marked.
TEST(StopSignals, EndAtOnceUntilTheStopIsDeferred) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(sigabbrev_np(signal));
        Ended ended = run_child(
            [](int ready) {
                runtime::process::StopSignals scope;
                runtime::process::end_at_once_on_stop("farewell\n");
                wait_for_nothing(ready);
            },
            signal);
        EXPECT_EQ(ended.status, 0);
        EXPECT_EQ(ended.err, "farewell\n");
    }

    Ended pending = run_child(
        [](int ready) {
            runtime::process::StopSignals scope;
            ::raise(SIGTERM);
            runtime::process::end_at_once_on_stop("");
            wait_for_nothing(ready);
        },
        0);
    EXPECT_EQ(pending.status, 0);
    EXPECT_EQ(pending.err, "");

    Ended deferred = run_child(
        [](int ready) {
            runtime::process::StopSignals scope;
            runtime::process::end_at_once_on_stop("farewell\n");
            runtime::process::defer_stop();
            if (::write(ready, "r", 1) != 1) ::_exit(2);
            pollfd wake{runtime::process::stop_wake_fd(), POLLIN, 0};
            while (!runtime::process::stop_pending()) ::poll(&wake, 1, -1);
            ::_exit(3);
        },
        SIGINT);
    EXPECT_EQ(deferred.status, 3);
    EXPECT_EQ(deferred.err, "");
}

}  // namespace
