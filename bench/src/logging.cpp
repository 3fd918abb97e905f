// Cost per record of a formatted record through a stream handler, for bench/logging.
//   bench-logging THREADS RECORDS_PER_THREAD PATH
// Prints "ns_per_record <wall time / total records>". PATH "-" discards the text without a
// system call, which shows the cost of the logging itself apart from the write.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "runtime/logging/logging.hpp"

namespace logging = runtime::logging;

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench-logging THREADS RECORDS PATH\n");
        return 2;
    }
    int threads = std::atoi(argv[1]);
    long records = std::atol(argv[2]);
    struct Discard : logging::Stream {
        void write(std::string_view) override {}
        std::string name() const override { return "<discard>"; }
    };
    std::shared_ptr<logging::Stream> stream;
    if (std::string(argv[3]) == "-") stream = std::make_shared<Discard>();
    else stream = logging::open_file_stream(argv[3], "a");
    auto handler = std::make_shared<logging::StreamHandler>(stream);
    handler->set_formatter(std::make_shared<logging::Formatter>("%(asctime)s %(levelname)s %(name)s: %(message)s"));
    auto& logger = logging::get_logger("bench.logging");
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
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    std::printf("ns_per_record %.1f\n", ns / (static_cast<double>(records) * threads));
}
