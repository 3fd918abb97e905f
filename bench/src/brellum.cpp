// Records per second through the task-log handler to a file, for bench/brellum.
//   bench-brellum THREADS RECORDS_PER_THREAD PATH
//   bench-brellum floor THREADS RECORDS_PER_THREAD PATH
//   bench-brellum overhead RECORDS PATH
// Prints "records_per_second <total records / wall time>". The floor opens PATH as the handler
// opens its file and writes one ready line of a record's length per record with the handler's
// system call, building nothing: the most any writer of one write per record can reach here.
// Overhead: one thread alternates slices of handler records and floor lines, each to a file of its
// own (PATH.ours, PATH.floor), and prints "overhead_ns <median over slices of our time per record
// less the floor's>": slices side by side see the same machine, so this moves far less from run
// to run than the two rates.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "korvex/log/brellum/brellum.hpp"
#include "runtime/logging/logging.hpp"

namespace logging = runtime::logging;

namespace {

// A line as long as the handler's line for the middle record of the run.
std::string ready_line(long number) {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    char when[32];
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &local);
    char line[512];
    int n = std::snprintf(line, sizeof line,
                          "%ld: %s: %s: %%BENCH-6-INFO: %%[pid=%ld][pname=MainProcess][tid=%ld][tname=bench-brellum]: "
                          "a record of a test run\n",
                          number, host, when, static_cast<long>(::getpid()), static_cast<long>(::getpid()) + 1);
    return std::string(line, static_cast<size_t>(n));
}

// The flags of the handler's stream on an append file.
int open_floor_file(const char* path) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC | O_CREAT | O_APPEND, 0666);
    if (fd < 0) {
        std::perror(path);
        std::exit(1);
    }
    return fd;
}

// The handler's system call for a ready line.
void write_floor_line(int fd, const std::string& line) {
    if (::syscall(SYS_pwrite64, fd, line.data(), line.size(), 0) != static_cast<long>(line.size())) std::abort();
}

logging::Logger& bench_logger(std::shared_ptr<logging::Handler> handler) {
    auto& logger = logging::get_logger("korvex.bench.brellum");
    logger.set_level(logging::DEBUG);
    logger.set_propagate(false);
    logger.add_handler(std::move(handler));
    return logger;
}

double floor_run(int threads, long records, const char* path) {
    int fd = open_floor_file(path);
    const std::string line = ready_line(records * threads / 2);
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (long i = 0; i < records; ++i) write_floor_line(fd, line);
        });
    for (auto& th : pool) th.join();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(fd);
    return s;
}

double handler_run(int threads, long records, const char* path) {
    auto handler = std::make_shared<korvex::log::brellum::TaskLogHandler>(path);
    auto& logger = bench_logger(handler);
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (long i = 0; i < records; ++i) logger.info("a record of a test run");
        });
    for (auto& th : pool) th.join();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    handler->close();
    return s;
}

double overhead_run(long records, const std::string& path) {
    auto handler = std::make_shared<korvex::log::brellum::TaskLogHandler>(path + ".ours");
    auto& logger = bench_logger(handler);
    const std::string floor_path = path + ".floor";
    int fd = open_floor_file(floor_path.c_str());
    const std::string line = ready_line(records / 2);
    constexpr long kSlice = 2000;
    std::vector<double> differences;
    // A thread of its own, as in the rate runs: the process is not single-threaded.
    std::thread([&] {
        using ns = std::chrono::duration<double, std::nano>;
        for (long done = 0; done < records; done += kSlice) {
            auto start = std::chrono::steady_clock::now();
            for (long i = 0; i < kSlice; ++i) logger.info("a record of a test run");
            auto middle = std::chrono::steady_clock::now();
            for (long i = 0; i < kSlice; ++i) write_floor_line(fd, line);
            auto end = std::chrono::steady_clock::now();
            differences.push_back((ns(middle - start).count() - ns(end - middle).count()) / kSlice);
        }
    }).join();
    handler->close();
    ::close(fd);
    ::unlink((path + ".ours").c_str());
    ::unlink(floor_path.c_str());
    std::nth_element(differences.begin(), differences.begin() + differences.size() / 2, differences.end());
    return differences[differences.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "overhead") == 0) {
        std::printf("overhead_ns %.1f\n", overhead_run(std::atol(argv[2]), argv[3]));
        return 0;
    }
    const bool floor = argc == 5 && std::strcmp(argv[1], "floor") == 0;
    if (argc != 4 && !floor) {
        std::fprintf(stderr, "usage: bench-brellum [floor] THREADS RECORDS PATH | overhead RECORDS PATH\n");
        return 2;
    }
    char** rest = argv + (floor ? 2 : 1);
    int threads = std::atoi(rest[0]);
    long records = std::atol(rest[1]);
    double s = floor ? floor_run(threads, records, rest[2]) : handler_run(threads, records, rest[2]);
    std::printf("records_per_second %.0f\n", static_cast<double>(records) * threads / s);
}
