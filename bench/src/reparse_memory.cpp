// What one release of freed memory (runtime::memory) costs on a big heap, for bench/reparse_memory.
//
//   bench-reparse_memory release GB KEEP   builds GB of small blocks on 8 worker threads (as a
//                                          parse builds a result), frees them on the loop thread
//                                          but one in KEEP (0: all), then asks for one release
//                                          while the loop allocates every millisecond. Prints
//                                          "<release ms> <loop's longest delay ms> <same, without
//                                          a release> <RSS MB before> <RSS MB after>".
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "measure.hpp"
#include "runtime/aio/aio.hpp"
#include "runtime/memory/release.hpp"
#include "runtime/value/heap_growth.hpp"
#include "support/run_loop.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace aio = runtime::aio;

// The loop's longest delay past a 1 ms tick, each tick allocating as a handler does, until
// `done` says so.
aio::Task<double> longest_tick_delay(std::function<bool()> done) {
    double longest = 0;
    std::vector<std::unique_ptr<std::string>> held;
    while (!done()) {
        const Clock::time_point due = Clock::now() + std::chrono::milliseconds(1);
        co_await aio::sleep(std::chrono::milliseconds(1));
        held.push_back(std::make_unique<std::string>(200, 'x'));
        if (held.size() > 1000) held.clear();
        longest = std::max(longest, std::chrono::duration<double, std::milli>(Clock::now() - due).count());
    }
    co_return longest;
}

aio::Task<std::pair<double, double>> release_beside_ticks() {
    double took = 0;
    runtime::memory::CoalescedRelease release(
        [&took] { took = bench::seconds([] { runtime::release_free_memory(); }) * 1000; },
        {.settle = {}, .least_gap = {}, .cost_multiple = 1});
    release.request();
    auto done = [&release] { return !release.busy(); };
    const double delay = co_await longest_tick_delay(done);
    co_return std::pair(took, delay);
}

aio::Task<double> ticks_alone(Clock::duration span) {
    const Clock::time_point end = Clock::now() + span;
    auto done = [end] { return Clock::now() >= end; };
    co_return co_await longest_tick_delay(done);
}

int release(double gb, long keep) {
    constexpr int kThreads = 8;
    const size_t per_thread = static_cast<size_t>(gb * (1 << 30)) / kThreads;
    std::vector<std::vector<char*>> blocks(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&blocks, t, per_thread] {
            unsigned seed = static_cast<unsigned>(t);
            for (size_t made = 0; made < per_thread;) {
                seed = seed * 1103515245 + 12345;
                const size_t size = 16 + seed % 200;
                char* block = static_cast<char*>(std::malloc(size));
                std::memset(block, 1, size);
                blocks[t].push_back(block);
                made += size + 16;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (auto& list : blocks) {
        for (size_t i = 0; i < list.size(); ++i) {
            if (keep == 0 || i % keep != 0) std::free(list[i]);
        }
    }
    const long before = bench::resident_kb();
    const auto [took, delay] = support::run_loop(release_beside_ticks());
    const long after = bench::resident_kb();
    const double alone = support::run_loop(ticks_alone(std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>(std::max(took, 200.0)))));
    std::printf("%.1f %.1f %.1f %ld %ld\n", took, delay, alone, before / 1024, after / 1024);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bench::heap_as_the_viewer(argv);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "release" && argc == 4) return release(std::atof(argv[2]), std::atol(argv[3]));
    std::fprintf(stderr, "usage: bench-reparse_memory release GB KEEP\n");
    return 2;
}
