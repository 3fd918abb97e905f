// bench-tail: lag of a tail stream while a writer appends 10 MB/s.
//
// A writer thread appends stamped lines ("T<steady-clock ns> ...") to a file at 10 MB/s for a few
// seconds. Ours follows the file through RunInfoFileHandler::tailing_file (`tail` on the opened
// descriptor, which it polls every 0.1 s); the anchor reads a `tail -f` of the file's name
// (woken by inotify) directly, without the chunking layer. For every chunk the lag is
// now minus the stamp of its last whole line. Rounds alternate; medians of each run's p99 lag
// are printed. Goal: lag under 0.5 s.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "korvex/log/commands/archive/archive.hpp"
#include "runtime/process/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using runtime::aio::Task;
constexpr auto kDuration = std::chrono::seconds(4);
constexpr size_t kBytesPerTick = 100 * 1024;  // every 10 ms: 10 MB/s

int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

void writer(const std::string& path) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    auto next = Clock::now();
    auto end = next + kDuration;
    while (Clock::now() < end) {
        std::string batch;
        std::string stamp = "T" + std::to_string(now_ns()) + " ";
        while (batch.size() < kBytesPerTick) batch += stamp + std::string(80, 'x') + "\n";
        out << batch << std::flush;
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
    }
    out << "END\n" << std::flush;
}

// Lag of the last whole stamped line in `text`, given the carry of a line cut by the last chunk.
void record(std::string& carry, const std::string& text, std::vector<double>& lags, bool& done) {
    carry += text;
    size_t end = carry.rfind('\n');
    if (end == std::string::npos) return;
    size_t start = carry.rfind('\n', end == 0 ? 0 : end - 1);
    start = start == std::string::npos || start == end ? 0 : start + 1;
    std::string line = carry.substr(start, end - start);
    if (line == "END" || carry.find("END\n") != std::string::npos) done = true;
    if (line.size() > 1 && line[0] == 'T') lags.push_back((now_ns() - std::atoll(line.c_str() + 1)) / 1e9);
    carry.erase(0, end + 1);
}

Task<std::vector<double>> follow_ours(std::filesystem::path dir) {
    korvex::log::commands::RunInfoFileHandler handler(dir);
    auto stream = handler.tailing_file("run.log");
    std::vector<double> lags;
    std::string carry;
    bool done = false;
    while (!done) {
        auto chunk = co_await stream.next();
        if (!chunk) break;
        record(carry, *chunk, lags, done);
    }
    co_await stream.close();
    co_return lags;
}

Task<std::vector<double>> follow_anchor(std::filesystem::path dir) {
    std::vector<std::string> argv{"tail", "-c", "+1", "-f", "--", (dir / "run.log").string()};
    runtime::process::Child child(co_await boost::asio::this_coro::executor, argv);
    std::vector<double> lags;
    std::string carry;
    bool done = false;
    std::vector<char> buffer(1 << 16);
    while (!done) {
        size_t n = co_await child.read_some(buffer.data(), buffer.size());
        if (n == 0) break;
        record(carry, std::string(buffer.data(), n), lags, done);
    }
    co_await child.terminate();
    co_return lags;
}

double p99(std::vector<double> lags) {
    if (lags.empty()) return -1;
    std::sort(lags.begin(), lags.end());
    return lags[std::min(lags.size() - 1, lags.size() * 99 / 100)];
}

double run_once(bool ours, const std::filesystem::path& dir) {
    std::filesystem::remove(dir / "run.log");
    std::ofstream(dir / "run.log").flush();
    auto& loop = runtime::aio::loop();
    loop.restart();
    auto future = boost::asio::co_spawn(loop, ours ? follow_ours(dir) : follow_anchor(dir), boost::asio::use_future);
    std::thread write([&] { writer((dir / "run.log").string()); });
    loop.run();
    write.join();
    return p99(future.get());
}

}  // namespace

int main() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bench-tail.XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    std::filesystem::path dir = pattern;
    std::vector<double> ours, anchor;
    for (int round = 0; round < 3; ++round) {
        if (round % 2 == 0) {
            ours.push_back(run_once(true, dir));
            anchor.push_back(run_once(false, dir));
        } else {
            anchor.push_back(run_once(false, dir));
            ours.push_back(run_once(true, dir));
        }
    }
    std::filesystem::remove_all(dir);
    std::sort(ours.begin(), ours.end());
    std::sort(anchor.begin(), anchor.end());
    double o = ours[1], a = anchor[1];
    std::printf("tail: ours %.3f s, anchor %.3f s, ratio %.2f (goal lag < 0.5 s at 10 MB/s, p99)\n", o, a,
                a > 0 ? o / a : 0.0);
}
