#pragma once
// Child processes, started from an argv vector only: the program is looked up on PATH and run
// directly, never through a shell, so no argument is ever parsed as shell syntax. Callers put
// "--" before paths so a name cannot turn into an option.
//
// `Child` owns its process and its stdout pipe, and is used on the loop thread only. The pipe
// is non-blocking and read on the loop through asio. When a Child is destroyed while its
// process still runs, the process is terminated (SIGTERM, then SIGKILL) and reaped, so no
// zombie and no descriptor outlives it; `terminate` does the same without blocking the loop.
#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "runtime/aio/aio.hpp"
#include "runtime/error.hpp"

namespace runtime::process {

struct SpawnOptions {
    bool capture_stdout = true;  // false: stdout goes to /dev/null
    // Off by default: an error pipe nobody reads can fill up and stall the child.
    bool capture_stderr = false;  // true: stderr goes to the stdout pipe
    // A descriptor of the caller's to become the child's stdin (the caller keeps its own);
    // negative: stdin is /dev/null.
    int stdin_fd = -1;
};

class Child {
public:
    // Raises FileNotFoundError when the program is not found, OSError when it cannot start.
    Child(boost::asio::any_io_executor executor, const std::vector<std::string>& argv, SpawnOptions options = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const noexcept { return pid_; }

    // Waits until stdout has data and reads what is there, at most `size` bytes; 0 at its end.
    aio::Task<size_t> read_some(char* data, size_t size);
    // Reads what stdout holds right now without waiting; 0 when nothing is waiting.
    size_t read_now(char* data, size_t size);
    void close_stdout() noexcept;

    // The exit status once the process has ended (exit code, or minus the signal number).
    std::optional<int> poll();
    aio::Task<int> wait();
    // SIGTERM, then SIGKILL when it still runs after `grace`; reaps. Safe to call repeatedly.
    aio::Task<int> terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    boost::asio::posix::stream_descriptor stdout_;
};

// Starts `argv` fully detached: a double fork with setsid in between, stdio on /dev/null and no
// inherited descriptors, no signal blocked, and SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE at
// their defaults. The program is re-parented to init, so it never becomes our zombie.
// Returns once it has been started. Raises FileNotFoundError when the program is not on PATH.
void spawn_detached(const std::vector<std::string>& argv);

// The path `program` runs from: itself when it holds a "/", else the first executable match on
// PATH; empty when there is none.
std::string find_program(const std::string& program);

}  // namespace runtime::process
