#pragma once
// Giving the memory a program let go back to the system.
//
// Why it is needed: glibc's malloc serves each thread that allocates from a heap (arena) of its
// own and keeps what is freed in that heap for later allocations there; only a free stretch at a
// heap's very top goes back to the system by itself. A result parsed on a worker is built in that
// worker's heap and stays resident after it is let go, and the next parse, on another worker,
// builds in another heap. A result read again and again thus comes to hold about one result's
// memory per worker (a 50,000-case xUnit result in the viewer: about 160 MB after one parse,
// 670 MB after twenty). A release (malloc_trim) hands the free pages of every heap back.
//
// `release_freed()` asks for a release after something big was let go (a parsed result, a model
// replaced). Loop thread only; returns at once. The release runs on a worker (aio::offload), never
// on the loop, and never two at once: requests before a release starts are that one release, and
// requests while one runs make one more after it, never a queue. A release walks each heap under
// that heap's lock; 1.5 GB of small blocks take it 0.3–0.4 s when freed whole, 4–6 s when one
// block in 64 stays. So releases are spaced (Pacing): a busy server spends a bounded share of one
// worker on them. The loop barely notices one: it waits for its own heap's lock alone.
// The waits between releases are timers off the loop: a release pending keeps no `run()` of the
// loop going, so a program or test whose own work is done ends as before.
//
// `CoalescedRelease` is that mechanism, for a work and a pacing of the caller's.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace runtime::memory {

struct Pacing {
    // From a request to its release: a result let go by one holder is let go by the others (a
    // request that was reading it) by then.
    std::chrono::steady_clock::duration settle;
    // From the end of one release to the start of the next, at least this long...
    std::chrono::steady_clock::duration least_gap;
    // ... and at least this many times the last release's duration.
    unsigned cost_multiple;
};

// Runs `release` on a worker when asked, coalesced and paced as above. Loop thread only. The
// object may go while a release waits or runs: one running finishes, and no other starts.
class CoalescedRelease {
public:
    CoalescedRelease(std::function<void()> release, Pacing pacing);
    ~CoalescedRelease();
    CoalescedRelease(const CoalescedRelease&) = delete;
    CoalescedRelease& operator=(const CoalescedRelease&) = delete;

    void request();
    // Whether a release is asked for and not yet done (waiting or running).
    bool busy() const noexcept;
    // The releases run so far.
    uint64_t runs() const noexcept;

    struct State;  // the source's

private:
    std::shared_ptr<State> state_;
};

// The process's: the free memory of every heap (runtime::release_free_memory), paced for heaps of
// a few GB.
void release_freed();
// Completes once the releases asked for so far are done (for programs that measure memory: tests,
// benchmarks). Loop thread; runs the loop meanwhile.
boost::asio::awaitable<void> released();

}  // namespace runtime::memory
