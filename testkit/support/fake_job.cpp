/*
 * Runs the fake job program as a child process and talks to it in text lines over two pipes. The
 * constructor writes the scenario file, starts the child and returns once its "ready" line has
 * come. Later output passes through one buffer that read_line cuts into lines; command() returns
 * replies and sets announcements aside, and wait_for() takes those first before it reads more.
 * quit() ends and reaps the child, and the destructor calls it if nobody has.
 */
#include "support/fake_job.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>

#include "support/build_paths.hpp"

extern char** environ;

namespace support {

namespace {

// `in` and `out` are named from the child's side: the parent writes to `in` and reads from `out`.
struct Spawned {
    pid_t pid;
    runtime::fs::UniqueFd in, out;
};

// O_CLOEXEC keeps the pipe descriptors out of the child, except for the copies dup2 makes as 0 and
// 1. The parent closes the child's ends after the spawn, as otherwise its own copy of the write
// end would keep it from ever seeing end of file.
Spawned spawn(const std::vector<std::string>& args) {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    std::vector<std::string> argv_text{fakejob_path()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken only once `argv_text` is complete, since growing the vector could move
    // the strings they point into.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (rc != 0) {
        ::close(to_child[1]);
        ::close(from_child[0]);
        throw std::runtime_error("cannot start " + fakejob_path());
    }
    return {pid, runtime::fs::UniqueFd(to_child[1]), runtime::fs::UniqueFd(from_child[0])};
}

// Polls every 5 ms and kills the child once `grace` has run out. The result is the exit code, or
// the negated signal number: exit 3 gives 3, death by SIGTERM gives -15.
int reap(pid_t pid, std::chrono::milliseconds grace) {
    auto until = std::chrono::steady_clock::now() + grace;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -SIGKILL;
        }
        ::usleep(5000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

}  // namespace

std::string fakejob_path() { return std::string(KORVEX_TEST_BIN_DIR) + "/korvex-fakejob"; }

FakeJob::FakeJob(const std::filesystem::path& root, const std::string& name, const std::string& scenario,
                 std::vector<std::string> args, Mode mode)
    : root_(root), name_(name), mode_(mode) {
    std::filesystem::create_directories(root);
    const auto file = root / (name + ".scenario.json");
    std::ofstream(file) << scenario;
    std::vector<std::string> all{"--scenario", file.string()};
    if (mode == Mode::Stepped) all.push_back("--step");
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("--");
    all.push_back(root.string());
    all.push_back(name);
    Spawned s = spawn(all);
    pid_ = s.pid;
    to_job_ = std::move(s.in);
    from_job_ = std::move(s.out);
    std::string ready = read_line(std::chrono::seconds(20));
    if (ready.rfind("ready ", 0) != 0) throw std::runtime_error("fake job did not start: " + ready);
}

FakeJob::~FakeJob() {
    // quit() sets `pid_` to -1, so an earlier explicit call leaves nothing to do here.
    if (pid_ > 0) quit();
}

std::string FakeJob::read_line(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The buffer is searched before the clock is checked, so a line that has already arrived
        // is returned even when time is up.
        if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("fake job did not answer in time");
        pollfd p{from_job_.get(), POLLIN, 0};
        // A timeout or an interrupted poll goes round again, where the time left is worked out
        // afresh and decides whether to give up.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[4096];
        ssize_t n = ::read(from_job_.get(), chunk, sizeof chunk);
        if (n == 0) throw std::runtime_error("fake job ended");
        if (n > 0) buffer_.append(chunk, static_cast<size_t>(n));
    }
}

std::string FakeJob::command(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(to_job_.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("cannot write to the fake job");
    const bool wants_archive = line == "archive";
    for (;;) {
        std::string reply = read_line(std::chrono::seconds(60));
        // A line starting with "archive " is the reply when the command was "archive", and an
        // announcement after any other command; "ended" is always an announcement.
        bool announcement = reply == "ended" || (reply.rfind("archive ", 0) == 0 && !wants_archive);
        if (!announcement) return reply;
        announcements_.push_back(reply);
    }
}

// A match is removed, so each announcement is returned once. Lines that do not match stay queued
// for later calls, and the timeout starts anew for each line read.
std::string FakeJob::wait_for(const std::string& prefix, std::chrono::milliseconds timeout) {
    for (;;) {
        for (auto it = announcements_.begin(); it != announcements_.end(); ++it) {
            if (it->rfind(prefix, 0) == 0) {
                std::string found = *it;
                announcements_.erase(it);
                return found;
            }
        }
        announcements_.push_back(read_line(timeout));
    }
}

int FakeJob::quit() {
    if (pid_ <= 0) return 0;
    if (mode_ == Mode::Free) {
        // It reads no commands, and may have exited already: a signal, not a write to a closed pipe.
        ::kill(pid_, SIGTERM);
    } else {
        const std::string text = "quit\n";
        [[maybe_unused]] auto ignored = ::write(to_job_.get(), text.data(), text.size());
    }
    // Closing the pipe after the request also gives the child end of file on its standard input.
    to_job_.reset();
    int status = reap(pid_, std::chrono::seconds(10));
    pid_ = -1;
    return status;
}

std::string FakeJob::run_once(const std::vector<std::string>& args) {
    Spawned s = spawn(args);
    // Gives the child end of file on its input at once. Its output is then read to the end before
    // it is reaped, as a child blocked on a full pipe could not exit.
    s.in.reset();
    std::string out;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(s.out.get(), chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<size_t>(n));
    reap(s.pid, std::chrono::seconds(10));
    return out;
}

}  // namespace support
