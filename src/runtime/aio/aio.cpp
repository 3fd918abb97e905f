/*
 * Provides the process's event loop, its worker pools and the detached start of coroutines. Loop
 * and pools are function-local statics, built on first call. The spawn functions share one way of
 * ending: a completion handler receives the task's exception, drops cancellations and logs the
 * rest, so a failing task does not unwind into the loop's `run()`.
 */
#include "runtime/aio/aio.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <thread>

#include "runtime/error.hpp"
#include "runtime/logging/logging.hpp"

namespace runtime::aio {

asio::io_context& loop() {
    // The hint 1 tells Asio that a single thread runs this context; posting to it from pool
    // threads remains allowed.
    static asio::io_context ctx{1};
    return ctx;
}

namespace {

uint64_t current_turn = 1;
bool turn_end_posted = false;

}  // namespace

// Calls within one turn share a number and a single posted handler: two calls both return 1, the
// handler then raises the counter, and the next call returns 2 and posts again. The counter is a
// plain integer, hence loop thread only.
uint64_t loop_turn() {
    // Posted behind the handlers already queued: it runs before any handler of the next poll.
    if (!turn_end_posted) {
        turn_end_posted = true;
        asio::post(loop(), [] {
            ++current_turn;
            turn_end_posted = false;
        });
    }
    return current_turn;
}

asio::thread_pool& io_pool() {
    static asio::thread_pool pool{8};
    return pool;
}

asio::thread_pool& cpu_pool() {
    // `hardware_concurrency()` may return 0 when unknown; the floor of 2 still gives a working
    // pool then.
    static asio::thread_pool pool{std::max(2u, std::thread::hardware_concurrency())};
    return pool;
}

unsigned side_by_side_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 8u); }

Task<void> sleep(std::chrono::steady_clock::duration delay) {
    // The timer lives in the coroutine frame, so it lasts exactly as long as the wait. Cancelling
    // the wait throws operation_aborted here.
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
}

void spawn(asio::any_io_executor executor, std::string name, Task<void> task) {
    asio::co_spawn(executor, std::move(task), [name = std::move(name)](std::exception_ptr error) {
        // Boost 1.81's examples rethrow a null exception_ptr here; test it first.
        if (!error || is_cancellation(error)) return;
        logging::get_logger("runtime.aio").error("Task " + name + " failed", error);
    });
}

void spawn_with_slot(asio::any_io_executor executor, std::string name, Task<void> task,
                     asio::cancellation_slot slot, std::function<void()> on_done) {
    asio::co_spawn(executor, std::move(task),
                   asio::bind_cancellation_slot(
                       slot, [name = std::move(name), done = std::move(on_done)](std::exception_ptr error) {
                           if (error && !is_cancellation(error)) {
                               logging::get_logger("runtime.aio").error("Task " + name + " failed", error);
                           }
                           // Runs after success, failure and cancellation alike, since TaskGroup
                           // relies on it to drop the task's entry.
                           if (done) done();
                       }));
}

void spawn(std::string name, Task<void> task) { spawn(loop().get_executor(), std::move(name), std::move(task)); }

bool is_cancellation(std::exception_ptr error) noexcept {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        // Only the code is compared, so a system_error with another code, such as a connection
        // reset, counts as a real failure.
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

// Call it inside a catch block. Elsewhere `current_exception()` is null, which is not a
// cancellation, and nothing happens.
void rethrow_if_cancelled() {
    auto error = std::current_exception();
    if (is_cancellation(error)) std::rethrow_exception(error);
}

}  // namespace runtime::aio
