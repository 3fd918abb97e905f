#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "runtime/aio/aio.hpp"
#include "runtime/aio/task_group.hpp"
#include "support/run_loop.hpp"

namespace aio = runtime::aio;

namespace {

// A task that waits on a worker which runs for a while and then finishes its work.
aio::Task<void> wait_for_worker(std::shared_ptr<std::atomic<int>> finished, std::shared_ptr<std::atomic<bool>> resumed) {
    auto work = [finished] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ++*finished;
    };
    try {
        co_await aio::offload(std::move(work));
    } catch (...) {
        *resumed = true;
        throw;
    }
    *resumed = true;
}

aio::Task<bool> cancel_while_working(std::shared_ptr<std::atomic<int>> finished,
                                     std::shared_ptr<std::atomic<bool>> resumed, boost::asio::cancellation_type type) {
    aio::TaskGroup group(co_await boost::asio::this_coro::executor);
    group.spawn("worker", wait_for_worker(finished, resumed));
    co_await aio::sleep(std::chrono::milliseconds(50));
    group.emit(type);
    co_return co_await group.join(std::chrono::seconds(60));
}

}  // namespace

// Stopping a server cancels the tasks that wait on workers: the cancellation must end the task
// as an ordinary stop and never escape on the worker's thread (that ends the process).
TEST(OffloadCancel, CancelledWaitersEndQuietlyAndWorkersFinish) {
    for (auto type : {boost::asio::cancellation_type::terminal, boost::asio::cancellation_type::total}) {
        auto finished = std::make_shared<std::atomic<int>>(0);
        auto resumed = std::make_shared<std::atomic<bool>>(false);
        EXPECT_TRUE(support::run_loop(cancel_while_working(finished, resumed, type)));
        EXPECT_TRUE(*resumed);
        for (int i = 0; i < 3000 && *finished == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(*finished, 1);
    }
}
