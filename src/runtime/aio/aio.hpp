#pragma once
// The event loop and the ways off it.
//
// One io_context runs on the main thread; viewer state is touched only from it, so nothing there
// takes a lock. Blocking work goes through `offload` (file and zip I/O) or `offload_cpu` (parses),
// which run the function on a worker and resume the awaiting coroutine on its own executor with
// the function's result or exception.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace runtime::aio {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

// 1.81 has no default completion token: spell the tuple form once here.
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The process's event loop (created on first use; run by whoever serves).
asio::io_context& loop();

// The loop's current turn: one number for the handlers run between two polls for events, a new
// one after (a handler posted on first use marks the turn's end). What the loop learns of the
// file system in one turn (a stat) may serve every request answered in that turn, as if they
// had all been answered at once. Loop thread only.
uint64_t loop_turn();

// Shared pool for blocking I/O, and a bounded pool for CPU-heavy parses.
asio::thread_pool& io_pool();
asio::thread_pool& cpu_pool();
// How many threads one walk of a large model may take side by side (the machine's, at most 8).
unsigned side_by_side_threads();

namespace detail {

template <class R>
struct Outcome {
    std::exception_ptr error;
    std::optional<R> value;
};
template <>
struct Outcome<void> {
    std::exception_ptr error;
};

// Posts `fn` to the pool and completes with its outcome on the awaiting coroutine's executor.
// No cancellation handler is installed: the function cannot be interrupted, so a cancellation of
// the waiter takes effect when it resumes, on its own thread, and never reaches the worker (an
// exception there would end the process).
template <class R, class F>
auto async_run(asio::thread_pool& pool, std::shared_ptr<F> fn) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(Outcome<R>)>(
        [&pool](auto handler, std::shared_ptr<F> work_fn) {
            // Keeps the loop's run() going while the worker holds the only pending work.
            auto loop_work = asio::make_work_guard(asio::get_associated_executor(handler));
            asio::post(pool, [handler = std::move(handler), work_fn = std::move(work_fn),
                              loop_work = std::move(loop_work)]() mutable {
                Outcome<R> out;
                try {
                    if constexpr (std::is_void_v<R>) (*work_fn)();
                    else out.value.emplace((*work_fn)());
                } catch (...) {
                    out.error = std::current_exception();
                }
                work_fn.reset();  // the function's captures die here, on the worker
                auto executor = loop_work.get_executor();
                asio::dispatch(executor, [handler = std::move(handler), out = std::move(out)]() mutable {
                    std::move(handler)(std::move(out));
                });
                loop_work.reset();
            });
        },
        asio::use_awaitable, std::move(fn));
}

template <class F, class R = std::invoke_result_t<F>>
Task<R> run_on(asio::thread_pool& pool, F fn) {
    // Named: GCC 12 destroys a class-type temporary built inside a co_await expression twice.
    auto shared = std::make_shared<F>(std::move(fn));
    Outcome<R> out = co_await async_run<R>(pool, std::move(shared));
    if (out.error) std::rethrow_exception(out.error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*out.value);
}
}  // namespace detail

// Pass a named function object (`auto work = [...]{...}; co_await offload(std::move(work));`):
// GCC 12 destroys a temporary one built inside the co_await expression twice.
template <class F>
Task<std::invoke_result_t<F>> offload(F fn) {
    return detail::run_on(io_pool(), std::move(fn));
}

template <class F>
Task<std::invoke_result_t<F>> offload_cpu(F fn) {
    return detail::run_on(cpu_pool(), std::move(fn));
}

// As `offload`, on a pool of the caller's: work that may block long (a peer that does not
// answer) keeps off the shared pools. The pool must outlive the work.
template <class F>
Task<std::invoke_result_t<F>> offload_to(asio::thread_pool& pool, F fn) {
    return detail::run_on(pool, std::move(fn));
}

// Suspends the calling coroutine for `delay` without blocking the loop.
Task<void> sleep(std::chrono::steady_clock::duration delay);

// Starts `task` detached on the loop. The only co_spawn site for fire-and-forget tasks: an
// escaping exception is logged with its trace under `name`; cancellation is ignored.
void spawn(std::string name, Task<void> task);
void spawn(asio::any_io_executor executor, std::string name, Task<void> task);
// As `spawn`, with the task's cancellation slot bound to `slot` and `on_done` called on the
// loop when the task has ended, whatever the way (used by TaskGroup).
void spawn_with_slot(asio::any_io_executor executor, std::string name, Task<void> task,
                     asio::cancellation_slot slot, std::function<void()> on_done);

// True for the errors that mean "this task was cancelled" (operation_aborted and friends).
bool is_cancellation(std::exception_ptr error) noexcept;
// First line of every catch-all: lets cancellation through.
void rethrow_if_cancelled();

// Concurrent callers of `run(key, ...)` with the same key join the one operation in flight and
// all receive its result or its exception. Loop-thread only.
template <class T>
class SingleFlight {
public:
    template <class MakeTask>
    Task<T> run(const std::string& key, MakeTask make);

private:
    struct Flight;
    std::map<std::string, std::shared_ptr<Flight>> flights_;
};

}  // namespace runtime::aio

#include "runtime/aio/single_flight.ipp"
