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

#include <chrono>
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

// Shared pool for blocking I/O, and a bounded pool for CPU-heavy parses.
asio::thread_pool& io_pool();
asio::thread_pool& cpu_pool();

namespace detail {
template <class R, class F>
Task<R> call_shared(std::shared_ptr<F> f) {
    co_return (*f)();
}

// GCC 12 frees the captures of a capturing lambda coroutine handed to co_spawn twice, so the
// work is held by shared_ptr in a plain coroutine instead. use_awaitable resumes the caller on
// its own executor, carrying the exception across when there is one.
template <class F, class R = std::invoke_result_t<F>>
Task<R> run_on(asio::thread_pool& pool, F fn) {
    return asio::co_spawn(pool.get_executor(), call_shared<R, F>(std::make_shared<F>(std::move(fn))),
                          asio::use_awaitable);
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
