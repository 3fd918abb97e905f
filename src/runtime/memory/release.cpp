#include "runtime/memory/release.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>

#include "runtime/aio/aio.hpp"
#include "runtime/logging/logging.hpp"
#include "runtime/text/format.hpp"
#include "runtime/value/heap_growth.hpp"

namespace runtime::memory {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Touched on the loop thread only.
struct CoalescedRelease::State {
    std::function<void()> release;
    Pacing pacing;
    bool wanted = false;  // a request that no release has begun to serve
    bool busy = false;    // a release is waited for or runs
    bool closed = false;  // the object went
    Clock::time_point next_start{};
    uint64_t runs = 0;
};

namespace {

using State = CoalescedRelease::State;

void schedule(std::shared_ptr<State> state);

aio::Task<void> release_once(std::shared_ptr<State> state) {
    // Requests from here on are served by one more release, after this one.
    state->wanted = false;
    auto release = [work = state->release] {
        const Clock::time_point start = Clock::now();
        work();
        return Clock::now() - start;
    };
    Clock::duration took{};
    try {
        took = co_await aio::offload(std::move(release));
    } catch (...) {
        state->busy = false;
        throw;
    }
    ++state->runs;
    state->next_start = Clock::now() + std::max(state->pacing.least_gap, took * state->pacing.cost_multiple);
    logging::get_logger("runtime.memory")
        .debug(text::format("Gave free memory back in {} ms",
                            std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    if (state->wanted && !state->closed) schedule(std::move(state));
    else state->busy = false;
}

// Starts a release on the loop when the pacing allows. The wait is a timer of the I/O pool, not
// of the loop (see the header).
void schedule(std::shared_ptr<State> state) {
    const Clock::time_point at = std::max(Clock::now() + state->pacing.settle, state->next_start);
    auto timer = std::make_shared<asio::steady_timer>(aio::io_pool(), at);
    timer->async_wait([state, timer](boost::system::error_code) mutable {
        asio::post(aio::loop(), [state = std::move(state)]() mutable {
            if (state->closed) {
                state->busy = false;
                return;
            }
            aio::spawn("memory release", release_once(std::move(state)));
        });
    });
}

}  // namespace

CoalescedRelease::CoalescedRelease(std::function<void()> release, Pacing pacing)
    : state_(std::make_shared<State>(State{.release = std::move(release), .pacing = pacing})) {}

CoalescedRelease::~CoalescedRelease() { state_->closed = true; }

void CoalescedRelease::request() {
    state_->wanted = true;
    if (state_->busy) return;
    state_->busy = true;
    schedule(state_);
}

bool CoalescedRelease::busy() const noexcept { return state_->busy; }

uint64_t CoalescedRelease::runs() const noexcept { return state_->runs; }

namespace {

CoalescedRelease& process_releases() {
    // About 10% of one worker at most on a heap whose release takes long, and at most one
    // release a second on one where it is quick.
    static CoalescedRelease releases(runtime::release_free_memory, {.settle = std::chrono::milliseconds(100),
                                                                     .least_gap = std::chrono::seconds(1),
                                                                     .cost_multiple = 10});
    return releases;
}

}  // namespace

void release_freed() { process_releases().request(); }

aio::Task<void> released() {
    while (process_releases().busy()) co_await aio::sleep(std::chrono::milliseconds(10));
}

}  // namespace runtime::memory
