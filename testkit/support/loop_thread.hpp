#pragma once
// Runs the process's event loop on a thread of its own for the life of the object, so a test
// can block (on a child process, on a condition) while the viewer's loop goes on. Work is handed
// to the loop with `run` (a coroutine) or `call` (a function), which wait for its result.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/aio/aio.hpp"
#include "runtime/value/value.hpp"

namespace support {

class LoopThread {
public:
    LoopThread() : guard_(boost::asio::make_work_guard(runtime::aio::loop())) {
        runtime::aio::loop().restart();
        thread_ = std::thread([] { runtime::aio::loop().run(); });
    }
    ~LoopThread() {
        guard_.reset();
        runtime::aio::loop().stop();
        thread_.join();
        runtime::aio::loop().restart();
    }
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    template <class T>
    std::future<T> start(runtime::aio::Task<T> task) {
        return boost::asio::co_spawn(runtime::aio::loop(), std::move(task), boost::asio::use_future);
    }
    template <class F>
    auto call(F fn) {
        std::packaged_task<decltype(fn())()> work(std::move(fn));
        auto result = work.get_future();
        boost::asio::post(runtime::aio::loop(), [&work] { work(); });
        return result.get();
    }

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
};

// Messages handed over from the loop thread, waited for on the test thread.
class Inbox {
public:
    void push(runtime::Value v) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(v));
        cv_.notify_all();
    }
    // All messages once there are at least `n` (fewer when `timeout` passes first).
    std::vector<runtime::Value> wait(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, timeout, [&] { return items_.size() >= n; });
        return items_;
    }
    size_t size() {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<runtime::Value> items_;
};

}  // namespace support
