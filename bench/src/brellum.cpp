// Records per second through the task-log handler to a file, for bench/brellum.
//   bench-brellum THREADS RECORDS_PER_THREAD PATH
// Prints "records_per_second <total records / wall time>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "korvex/log/brellum/brellum.hpp"
#include "runtime/logging/logging.hpp"

namespace logging = runtime::logging;

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench-brellum THREADS RECORDS PATH\n");
        return 2;
    }
    int threads = std::atoi(argv[1]);
    long records = std::atol(argv[2]);
    auto handler = std::make_shared<korvex::log::brellum::TaskLogHandler>(argv[3]);
    auto& logger = logging::get_logger("korvex.bench.brellum");
    logger.set_level(logging::DEBUG);
    logger.set_propagate(false);
    logger.add_handler(handler);

    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (long i = 0; i < records; ++i) logger.info("a record of a test run");
        });
    for (auto& th : pool) th.join();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    handler->close();
    std::printf("records_per_second %.0f\n", static_cast<double>(records) * threads / s);
}
