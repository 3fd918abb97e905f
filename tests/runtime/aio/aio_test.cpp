#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <memory>
#include <vector>
#include <thread>

#include "runtime/aio/aio.hpp"
#include "runtime/error.hpp"
#include "support/run_loop.hpp"

namespace aio = runtime::aio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

struct Threads {
    std::thread::id worker;
    std::thread::id resumed;
};

aio::Task<Threads> offload_and_note_threads() {
    Threads seen;
    seen.worker = co_await aio::offload([] { return std::this_thread::get_id(); });
    seen.resumed = std::this_thread::get_id();
    co_return seen;
}

// What the function captures lives as long as the run and is released exactly once. The
// functions are named locals: see aio.hpp on temporaries inside a co_await expression.
aio::Task<long> offload_with_captures(std::shared_ptr<int> shared) {
    std::string text(64, 'x');  // long enough to live on the heap
    auto count = [shared, text] { return *shared + static_cast<int>(text.size()); };
    int got = co_await aio::offload_cpu(std::move(count));
    EXPECT_EQ(got, 7 + 64);
    auto touch = [shared] {};
    co_await aio::offload(touch);
    co_return shared.use_count();
}

aio::Task<std::string> offload_failure() {
    try {
        co_await aio::offload_cpu([]() -> int { throw runtime::KeyError("'missing'"); });
    } catch (const runtime::KeyError& e) {
        co_return std::string("KeyError ") + e.what();
    }
    co_return "no error";
}

// One operation that counts its runs, takes a little while, and fails when asked.
aio::Task<int> slow_operation(std::shared_ptr<int> runs, bool fail) {
    ++*runs;
    co_await aio::sleep(std::chrono::milliseconds(5));
    if (fail) throw runtime::ValueError("broken");
    co_return 42;
}

// The operation is a named local: GCC 12 destroys a capturing lambda temporary inside a
// co_await expression twice.
aio::Task<int> join(aio::SingleFlight<int>& flights, std::string key, std::shared_ptr<int> runs, bool fail) {
    auto make = [runs, fail] { return slow_operation(runs, fail); };
    co_return co_await flights.run(key, make);
}

// 1 when the joined operation failed with its ValueError, 0 when it succeeded.
aio::Task<int> failed(aio::SingleFlight<int>& flights, std::shared_ptr<int> runs) {
    auto make = [runs] { return slow_operation(runs, true); };
    try {
        co_await flights.run("k", make);
    } catch (const runtime::ValueError&) {
        co_return 1;
    }
    co_return 0;
}

aio::Task<int> count_failures(aio::SingleFlight<int>& flights, std::shared_ptr<int> runs) {
    auto [a, b, c] = co_await (failed(flights, runs) && failed(flights, runs) && failed(flights, runs));
    co_return a + b + c;
}

aio::Task<int> sum_three(aio::SingleFlight<int>& flights, std::shared_ptr<int> runs, bool fail) {
    auto [a, b, c] = co_await (join(flights, "k", runs, fail) && join(flights, "k", runs, fail) &&
                               join(flights, "k", runs, fail));
    co_return a + b + c;
}

// The turns seen: twice in one handler, then after going back to the loop once.
aio::Task<std::vector<uint64_t>> turns_seen() {
    std::vector<uint64_t> seen{aio::loop_turn(), aio::loop_turn()};
    auto executor = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    seen.push_back(aio::loop_turn());
    co_return seen;
}

}  // namespace

TEST(LoopTurn, SharedWithinAHandlerAndNewAfterTheLoopRan) {
    auto seen = support::run_loop(turns_seen());
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_NE(seen[1], seen[2]);
}

TEST(Offload, RunsOnAWorkerAndResumesOnTheLoop) {
    Threads seen = support::run_loop(offload_and_note_threads());
    EXPECT_NE(seen.worker, std::this_thread::get_id());
    EXPECT_EQ(seen.resumed, std::this_thread::get_id());
}

TEST(Offload, ReleasesCapturesExactlyOnce) {
    auto shared = std::make_shared<int>(7);
    // Ours, the coroutine's parameter and `touch`, which was passed by copy.
    EXPECT_EQ(support::run_loop(offload_with_captures(shared)), 3);
    EXPECT_EQ(shared.use_count(), 1);
}

TEST(Offload, CarriesTheExceptionKindAndMessageBack) {
    EXPECT_EQ(support::run_loop(offload_failure()), "KeyError 'missing'");
}

TEST(SingleFlight, ConcurrentCallersJoinOneOperation) {
    aio::SingleFlight<int> flights;
    auto runs = std::make_shared<int>(0);
    EXPECT_EQ(support::run_loop(sum_three(flights, runs, false)), 126);
    EXPECT_EQ(*runs, 1);
    // Finished flights are forgotten: the next call runs the operation again.
    EXPECT_EQ(support::run_loop(join(flights, "k", runs, false)), 42);
    EXPECT_EQ(*runs, 2);
}

TEST(SingleFlight, EveryJoinedCallerReceivesTheFailure) {
    aio::SingleFlight<int> flights;
    auto runs = std::make_shared<int>(0);
    EXPECT_EQ(support::run_loop(count_failures(flights, runs)), 3);
    EXPECT_EQ(*runs, 1);
    // The failure is not remembered.
    EXPECT_EQ(support::run_loop(join(flights, "k", runs, false)), 42);
}
