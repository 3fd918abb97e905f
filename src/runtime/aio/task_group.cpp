/*
 * Tracks running tasks as a list of cancellation signals, one per task. `spawn` adds an entry and
 * the task's completion erases it; `emit` fires the signals, and `join` sleeps on a timer that the
 * last completion cancels. The shared state is held by the group, each completion handler and a
 * running `join`, so it can outlive the group.
 */
#include "runtime/aio/task_group.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>

namespace runtime::aio {

struct TaskGroup::State {
    explicit State(asio::any_io_executor ex) : executor(ex), emptied(ex) {}
    asio::any_io_executor executor;
    std::list<asio::cancellation_signal> signals;
    asio::steady_timer emptied;  // used as an event: join waits on it, the last task cancels it
    bool closed = false;
};

TaskGroup::TaskGroup(asio::any_io_executor executor) : state_(std::make_shared<State>(executor)) {}

TaskGroup::~TaskGroup() { state_->closed = true; }

void TaskGroup::spawn(std::string name, Task<void> task) {
    auto state = state_;
    // A list keeps this iterator and the signal's address valid while other entries come and go;
    // the slot handed to the task refers to that signal.
    auto signal = state->signals.emplace(state->signals.end());
    spawn_with_slot(state->executor, std::move(name), std::move(task), signal->slot(), [state, signal] {
        if (state->closed) return;
        state->signals.erase(signal);
        if (state->signals.empty()) state->emptied.cancel();
    });
}

void TaskGroup::emit(asio::cancellation_type type) {
    // A handler may finish synchronously and erase its own entry; walk a snapshot of iterators.
    std::vector<std::list<asio::cancellation_signal>::iterator> all;
    for (auto it = state_->signals.begin(); it != state_->signals.end(); ++it) all.push_back(it);
    for (auto it : all) it->emit(type);
}

Task<bool> TaskGroup::join(std::chrono::steady_clock::duration timeout) {
    auto state = state_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Emptiness is checked again after every wake-up, because a new task may have been spawned
    // between the timer's cancel and this coroutine resuming.
    while (!state->signals.empty() && std::chrono::steady_clock::now() < deadline) {
        state->emptied.expires_at(deadline);
        // The tuple form returns the timer's cancellation as a value. With a plain awaitable the
        // last task's `cancel()` would surface here as an exception.
        co_await state->emptied.async_wait(use_tuple);
    }
    co_return state->signals.empty();
}

size_t TaskGroup::size() const noexcept { return state_->signals.size(); }

}  // namespace runtime::aio
