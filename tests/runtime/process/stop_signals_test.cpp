#include "runtime/process/stop_signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>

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

}  // namespace
