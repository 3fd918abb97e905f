#pragma once
// A set of long-lived tasks that are stopped together.
//
// Owned by whoever starts the tasks (the HTTP server's connections, the live view's tails).
// Loop-thread only. `emit` asks every running task to stop with the given cancellation type;
// `join` waits until all have ended or the timeout passes. Destroying the group while tasks
// still run is allowed: their completion no longer touches the group.
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <list>
#include <memory>
#include <string>

#include "runtime/aio/aio.hpp"

namespace runtime::aio {

class TaskGroup {
public:
    explicit TaskGroup(asio::any_io_executor executor);
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Starts `task` on the group's executor; failures are logged under `name` as `spawn` does.
    void spawn(std::string name, Task<void> task);
    // Delivers a cancellation of `type` to every task still running.
    void emit(asio::cancellation_type type);
    // Waits until no task runs or `timeout` has passed; true when the group is empty.
    Task<bool> join(std::chrono::steady_clock::duration timeout);
    size_t size() const noexcept;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace runtime::aio
