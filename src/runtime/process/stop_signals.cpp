#include "runtime/process/stop_signals.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "runtime/error.hpp"
#include "runtime/process/after_fork.hpp"

namespace runtime::process {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kCount = sizeof kStopSignals / sizeof kStopSignals[0];

std::atomic<int> pending{0};
static_assert(std::atomic<int>::is_always_lock_free, "read and written by a signal handler");
int wake_fd = -1;
int depth = 0;
bool ending = false;
bool caught[kCount] = {};
struct sigaction previous[kCount];
sigset_t blocked_before;

// Not null: a stop ends the process at once, with this farewell.
std::atomic<const char*> at_once{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free, "read by a signal handler");

[[noreturn]] void end_with(const char* farewell) {
    for (size_t left = std::strlen(farewell); left > 0;) {
        const ssize_t written = ::write(STDERR_FILENO, farewell, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        farewell += written;
        left -= static_cast<size_t>(written);
    }
    ::_exit(0);
}

extern "C" void on_stop_signal(int signal) {
    if (const char* farewell = at_once.load()) end_with(farewell);
    const int saved = errno;
    int none = 0;
    pending.compare_exchange_strong(none, signal);
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(wake_fd, &one, sizeof one);
    errno = saved;
}

sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kStopSignals) sigaddset(&set, s);
    return set;
}

// Whether `signal` was ignored when the stop signals were first caught. Read once: a scope
// that ends gives back what it found, but later scopes keep to what the program was started with.
bool ignored_from_start(int signal) {
    static const sigset_t ignored = [] {
        sigset_t set;
        sigemptyset(&set);
        for (int s : {SIGHUP, SIGQUIT}) {
            struct sigaction current {};
            if (::sigaction(s, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) sigaddset(&set, s);
        }
        return set;
    }();
    return sigismember(&ignored, signal) == 1;
}

}  // namespace

StopSignals::StopSignals() {
    if (wake_fd < 0) {
        wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd < 0) raise_os_error("eventfd", errno);
    }
    if (depth++ > 0 || ending) return;
    uint64_t stale = 0;
    [[maybe_unused]] ssize_t taken = ::read(wake_fd, &stale, sizeof stale);
    pending.store(0);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    // Restarted: a signal must not fail the system calls of the work it lets finish.
    action.sa_flags = SA_RESTART;
    sigfillset(&action.sa_mask);
    for (int i = 0; i < kCount; ++i) {
        const int s = kStopSignals[i];
        caught[i] = (s == SIGINT || s == SIGTERM || !ignored_from_start(s)) && ::sigaction(s, &action, &previous[i]) == 0;
    }
    const sigset_t stops = stop_set();
    sigset_t mask;
    ::pthread_sigmask(SIG_UNBLOCK, &stops, &mask);
    sigandset(&blocked_before, &mask, &stops);
}

StopSignals::~StopSignals() {
    if (--depth > 0 || ending) return;
    at_once.store(nullptr);
    // Blocked before the handlers go: one that comes meanwhile waits rather than acting by default.
    ::pthread_sigmask(SIG_BLOCK, &blocked_before, nullptr);
    for (int i = 0; i < kCount; ++i) {
        if (caught[i]) ::sigaction(kStopSignals[i], &previous[i], nullptr);
        caught[i] = false;
    }
}

void block_stop_signals() noexcept {
    const sigset_t stops = stop_set();
    ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

void end_at_once_on_stop(const char* farewell) {
    at_once.store(farewell);
    // A stop caught before is acted on as one caught now. The handler may run on another thread
    // meanwhile and end the process first: either way it ends once, with the farewell.
    if (pending.load()) {
        ignore_stop_signals();
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        end_with(farewell);
    }
}

void defer_stop() noexcept { at_once.store(nullptr); }

int stop_pending() noexcept { return pending.load(); }

int stop_wake_fd() noexcept { return wake_fd; }

void ignore_stop_signals() noexcept {
    ending = true;
    for (int s : kStopSignals) ::signal(s, SIG_IGN);
}

void exit_now(int status) {
    ignore_stop_signals();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    run_finalizers();
    ::_exit(status);
}

}  // namespace runtime::process
