#pragma once
// Helpers for tests that fork workers through the runtime's process facilities.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/process/after_fork.hpp"
#include "support/temp_dir.hpp"

namespace forked_test {

// This compiler's AddressSanitizer keeps its allocator's lock across fork: a child forked while
// another thread allocates can hang in its first allocation. Tests that fork while threads run
// are skipped in that build (the ThreadSanitizer build runs them).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kForkWithThreadsUnsafe = true;
#else
inline constexpr bool kForkWithThreadsUnsafe = false;
#endif

using support::read_file;

// Forks a worker that runs `work` and ends through the exit finalizers (status 0, or 3 when
// `work` threw).
inline pid_t start_worker(const std::function<void()>& work) {
    pid_t pid = runtime::process::fork();
    if (pid == 0) {
        int status = 0;
        try {
            work();
        } catch (...) {
            status = 3;
        }
        runtime::process::exit_child(status);
    }
    return pid;
}

// The worker's exit code; -1 when it had to be killed after `limit` (a hung child).
inline int wait_worker(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (done < 0) return -2;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

struct Line {
    std::string text;     // without its LF
    int64_t offset = 0;   // of its first byte in the file
    std::string message;  // after the tags
};

// Task-log lines with their offsets; `message` is what follows the first "]: ".
inline std::vector<Line> lines_of(const std::string& text) {
    std::vector<Line> out;
    for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        Line line{text.substr(start, nl - start), static_cast<int64_t>(start), {}};
        auto end = line.text.find("]: ");
        line.message = end == std::string::npos ? line.text : line.text.substr(end + 3);
        out.push_back(std::move(line));
    }
    return out;
}

}  // namespace forked_test
