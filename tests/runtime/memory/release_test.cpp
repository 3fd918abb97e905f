/*
 * Checks how CoalescedRelease turns requests into runs of its callback: several before a run make
 * one, several during a run make one more, and a least gap separates two runs. Each test hands
 * run_loop a coroutine that makes the requests; all but the last then poll busy() until the work
 * has ended. The callback runs beside the coroutine, so results pass through atomics, latches or a
 * mutex.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/aio/aio.hpp"
#include "runtime/memory/release.hpp"
#include "support/run_loop.hpp"

namespace {

namespace aio = runtime::aio;
using runtime::memory::CoalescedRelease;
using Clock = std::chrono::steady_clock;

// With no settling time and no least gap, the tests that only count runs need not wait for pacing.
constexpr runtime::memory::Pacing kAtOnce{.settle = {}, .least_gap = {}, .cost_multiple = 1};

// Run to their end by run_loop: reference parameters outlive them.
aio::Task<void> done(const CoalescedRelease& release) {
    while (release.busy()) co_await aio::sleep(std::chrono::milliseconds(1));
}

aio::Task<void> ask_times(CoalescedRelease& release, int times) {
    // There is no suspension between the requests, so the loop gets no turn until all of them are
    // made.
    for (int i = 0; i < times; ++i) release.request();
    co_await done(release);
}

TEST(CoalescedRelease, RequestsBeforeItRunsAreOneRelease) {
    std::atomic<int> released{0};
    CoalescedRelease release([&released] { ++released; }, kAtOnce);
    support::run_loop(ask_times(release, 5));
    EXPECT_EQ(released, 1);
    EXPECT_EQ(release.runs(), 1u);
}

aio::Task<void> ask_while_it_runs(CoalescedRelease& release, std::latch& started, std::latch& finish) {
    release.request();
    auto wait_started = [&started] { started.wait(); };
    // Waiting on the latch blocks a thread, so it is done off the loop, which stays free to start
    // the release.
    co_await aio::offload(std::move(wait_started));
    // The first run is held at finish.wait() until the count_down below, so both requests arrive
    // while it runs and must merge into one.
    release.request();
    release.request();
    finish.count_down();
    co_await done(release);
}

TEST(CoalescedRelease, RequestsWhileOneRunsMakeOneMoreAfterIt) {
    std::latch started(1), finish(1);
    std::atomic<int> released{0};
    CoalescedRelease release(
        [&] {
            // Only the first run signals and waits. The latch starts at 1 and must not be counted
            // down a second time.
            if (++released == 1) {
                started.count_down();
                finish.wait();
            }
        },
        kAtOnce);
    support::run_loop(ask_while_it_runs(release, started, finish));
    EXPECT_EQ(released, 2);
}

aio::Task<void> ask_again_once_done(CoalescedRelease& release) {
    release.request();
    co_await done(release);
    release.request();
    co_await done(release);
}

TEST(CoalescedRelease, TheNextReleaseWaitsTheGapAfterTheLastEnded) {
    constexpr auto kGap = std::chrono::milliseconds(50);
    std::mutex mutex;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> spans;
    CoalescedRelease release(
        [&] {
            const Clock::time_point start = Clock::now();
            std::lock_guard lock(mutex);
            // The end is stamped just before the callback returns, so the measured gap can come
            // out longer than the real one but not shorter.
            spans.emplace_back(start, Clock::now());
        },
        {.settle = {}, .least_gap = kGap, .cost_multiple = 1});
    support::run_loop(ask_again_once_done(release));
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_GE(spans[1].first - spans[0].second, kGap);
}

aio::Task<void> ask_and_go(std::atomic<int>& released) {
    // Held by pointer so that it can be destroyed in the middle of the coroutine, with its request
    // still pending.
    auto release = std::make_unique<CoalescedRelease>([&released] { ++released; }, kAtOnce);
    release->request();
    release.reset();
    // Longer than the release would take to start.
    co_await aio::sleep(std::chrono::milliseconds(50));
}

TEST(CoalescedRelease, NoneRunsOnceTheObjectWent) {
    std::atomic<int> released{0};
    support::run_loop(ask_and_go(released));
    EXPECT_EQ(released, 0);
}

}  // namespace
