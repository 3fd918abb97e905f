/*
 * Starts a program with `posix_spawnp`, optionally reading its output through a pipe on the event
 * loop, and collects its exit status. The status is reaped once and kept in `status_`; `wait()`
 * and `terminate()` both get it through `poll()`, while the destructor may fall back to a blocking
 * `waitpid`. A process not yet reaped keeps its pid reserved, which is why signals are sent only
 * after `poll()` has found no status.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <cerrno>
#include <ctime>
#include <thread>

#include "runtime/error.hpp"
#include "runtime/fs/unique_fd.hpp"
#include "runtime/process/process.hpp"

extern char** environ;

namespace runtime::process {

namespace asio = boost::asio;

namespace {

// Exit code 3 gives 3, death by SIGKILL (9) gives -9.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

// The pointers borrow from `argv`, which must outlive the result and stay unmodified.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// Frees both spawn objects on every way out of the constructor, including a throw.
struct SpawnActions {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnActions() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnActions() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

Child::Child(asio::any_io_executor executor, const std::vector<std::string>& argv, SpawnOptions options)
    : stdout_(executor) {
    if (argv.empty()) throw ValueError("Child: empty argv");
    fs::UniqueFd read_end, write_end;
    if (options.capture_stdout) {
        int fds[2];
        // Close-on-exec keeps the pipe's own descriptors out of the new program; the copies `dup2`
        // makes on 1 and 2 do not carry the flag.
        if (::pipe2(fds, O_CLOEXEC) != 0) raise_os_error("pipe", errno);
        read_end.reset(fds[0]);
        write_end.reset(fds[1]);
    }

    SpawnActions spawn;
    if (options.stdin_fd >= 0) {
        posix_spawn_file_actions_adddup2(&spawn.actions, options.stdin_fd, 0);
    } else {
        posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (write_end) {
        posix_spawn_file_actions_adddup2(&spawn.actions, write_end.get(), 1);
    } else {
        posix_spawn_file_actions_addopen(&spawn.actions, 1, "/dev/null", O_WRONLY, 0);
    }
    // Stderr shares stdout's pipe, so `capture_stderr` without `capture_stdout` still sends it to
    // /dev/null.
    if (write_end && options.capture_stderr) {
        posix_spawn_file_actions_adddup2(&spawn.actions, write_end.get(), 2);
    } else {
        posix_spawn_file_actions_addopen(&spawn.actions, 2, "/dev/null", O_WRONLY, 0);
    }
    // The child starts with default signal handling and mask, whatever the server changed.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&spawn.attr, &all);
    posix_spawnattr_setsigmask(&spawn.attr, &none);
    // Without these flags the two signal sets above would be ignored.
    posix_spawnattr_setflags(&spawn.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    auto args = c_argv(argv);
    int rc = ::posix_spawnp(&pid_, argv[0].c_str(), &spawn.actions, &spawn.attr, args.data(), environ);
    // `posix_spawnp` returns the error number instead of setting `errno`.
    if (rc != 0) {
        pid_ = -1;
        raise_os_error(argv[0], rc);
    }
    // While the parent held a write end, the reader would never see end of file.
    write_end.reset();
    if (read_end) {
        int flags = ::fcntl(read_end.get(), F_GETFL);
        ::fcntl(read_end.get(), F_SETFL, flags | O_NONBLOCK);
        stdout_.assign(read_end.release());
    }
}

Child::~Child() {
    close_stdout();
    if (pid_ < 0 || status_) return;
    if (poll()) return;
    // A destructor cannot wait on the loop: ask politely, give it a moment, then insist.
    ::kill(pid_, SIGTERM);
    // At most 100 pauses of 1 ms, so roughly a tenth of a second on the calling thread before
    // SIGKILL.
    for (int i = 0; i < 100 && !poll(); ++i) {
        timespec pause{0, 1'000'000};
        ::nanosleep(&pause, nullptr);
    }
    if (status_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = decode_status(status);
}

// Returns 0 at end of output, and also when stdout was not captured or is already closed.
aio::Task<size_t> Child::read_some(char* data, size_t size) {
    if (!stdout_.is_open()) co_return 0;
    auto [ec, n] = co_await stdout_.async_read_some(asio::buffer(data, size), aio::use_tuple);
    if (ec == asio::error::eof) co_return 0;
    if (ec) throw boost::system::system_error(ec);
    co_return n;
}

size_t Child::read_now(char* data, size_t size) {
    if (!stdout_.is_open()) return 0;
    boost::system::error_code ec;
    // Asio has to be told as well: with only O_NONBLOCK on the descriptor, its synchronous read
    // would wait for data. A 0 from here can mean "nothing yet" as well as "ended".
    stdout_.non_blocking(true, ec);
    size_t n = stdout_.read_some(asio::buffer(data, size), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::eof) return 0;
    if (ec) throw boost::system::system_error(ec);
    return n;
}

void Child::close_stdout() noexcept {
    boost::system::error_code ec;
    if (stdout_.is_open()) stdout_.close(ec);
}

// `waitpid` returns 0 while the child runs, which leaves `status_` empty.
std::optional<int> Child::poll() {
    if (status_ || pid_ < 0) return status_;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) status_ = decode_status(status);
    if (r < 0 && errno == ECHILD) status_ = -1;  // reaped elsewhere; never signal that pid again
    return status_;
}

aio::Task<int> Child::wait() {
    if (poll()) co_return *status_;
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
        // A pidfd turns readable when the process ends: no polling, no SIGCHLD handler.
        asio::posix::stream_descriptor watch(co_await asio::this_coro::executor, pidfd);
        co_await watch.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    }
    // Readability does not reap, so `poll()` still has to. Without a pidfd this loop does the
    // waiting, sleeping 1, 2, 4, 8, 16, 32, then 50 ms each time.
    auto delay = std::chrono::milliseconds(1);
    while (!poll()) {
        co_await aio::sleep(delay);
        delay = std::min(delay * 2, std::chrono::milliseconds(50));
    }
    co_return *status_;
}

aio::Task<int> Child::terminate(std::chrono::milliseconds grace) {
    if (poll()) co_return *status_;
    ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + grace;
    auto delay = std::chrono::milliseconds(1);
    // The deadline is checked only between sleeps, so it can be overrun: a grace of 100 ms passes
    // the check at about 63 ms, sleeps 50 more and ends near 113.
    while (!poll() && std::chrono::steady_clock::now() < deadline) {
        co_await aio::sleep(delay);
        delay = std::min(delay * 2, std::chrono::milliseconds(50));
    }
    if (!status_) {
        ::kill(pid_, SIGKILL);
        co_return co_await wait();
    }
    co_return *status_;
}

}  // namespace runtime::process
