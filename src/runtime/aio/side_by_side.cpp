/*
 * Spreads numbered jobs over short-lived threads that draw the next index from one atomic counter,
 * so a slow job does not hold up the others. The caller draws too, then joins the helpers before
 * looking at the error.
 */
#include "runtime/aio/side_by_side.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace runtime::aio {

unsigned side_by_side_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 8u); }

void run_side_by_side(size_t count, unsigned threads, const std::function<void(size_t)>& job) {
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    auto work = [&] {
        for (size_t i; !failed && (i = next++) < count;) {
            try {
                job(i);
            } catch (...) {
                // Only the first failing thread gets false from the exchange, so `error` has one
                // writer; the joins make it visible to the caller.
                if (!failed.exchange(true)) error = std::current_exception();
            }
        }
    };
    std::vector<std::thread> helpers;
    // Starts at 1 because the caller is one of the workers: 3 jobs with 8 threads allowed start 2
    // helpers, and 0 or 1 job starts none.
    for (size_t t = 1; t < std::min<size_t>(threads, count); ++t) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // no more threads: fewer do the work
        }
    }
    work();
    for (auto& helper : helpers) helper.join();
    if (error) std::rethrow_exception(error);
}

}  // namespace runtime::aio
