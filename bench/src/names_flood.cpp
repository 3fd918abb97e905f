// The client of bench/names_flood: what a flood of names an archive lacks costs the viewer and
// the other clients. Over kept-alive connections (http_client.hpp), against one viewer:
//   quiet    a client reads one member of the archive, alone: the server's CPU per read and the
//            read's p95;
//   flood    <flood> connections ask for names the archive does not hold (each a 404), alone:
//            the server's CPU per request;
//   both     the flood again, while the client reads the member: its p95 now;
//   control  as many connections reading the member instead, and the client beside them: what a
//            flood of real pages costs it, for comparison.
// Ours is the flood (CPU per request, the reader's p95 beside it), the anchor the member's read
// alone; the last line gives the higher of the two ratios.
// Usage:
//   bench-names_flood <api> <result id> <member> <flood connections> <seconds> <server pid>
// <api> is the viewer's "http://host:port/private/v1/standalone"; <member> a file of the archive.
// The server's CPU is read from /proc/<pid>/stat. Any unexpected status ends the run (exit 1).

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_client.hpp"
#include "server_process.hpp"

namespace {

using namespace bench::http_client;
using bench::cpu_seconds_of;

constexpr double kGoal = 2.0;

struct Reads {
    std::vector<double> times;  // ms each
};

// Reads `path` over one connection until `stop`; each read's time in ms.
void read_until(const Url& url, const std::string& path, const std::atomic<bool>& stop, Reads& out) {
    Client client(url);
    while (!stop.load()) {
        const auto t0 = Clock::now();
        client.get(path);
        out.times.push_back(ms_since(t0));
    }
}

// Asks for names the archive lacks over `connections` connections until `stop` (with `member`, for
// that file of the archive instead); how many were asked.
uint64_t flood(const Url& url, const std::string& base, int connections, const std::atomic<bool>& stop,
               const std::string& member = {}) {
    std::atomic<uint64_t> asked{0};
    try {
        Connections(url).run(connections, [&](Client& client, int c) {
            std::mt19937_64 random(static_cast<uint64_t>(c) * 7919 + 1);
            while (!stop.load()) {
                if (member.empty()) {
                    client.get(base + "/files/not-in-the-archive-" + std::to_string(random()) + ".txt?raw=true", 404);
                } else {
                    client.get(base + "/files/" + member + "?raw=true");
                }
                asked.fetch_add(1);
            }
        });
    } catch (const std::exception& e) {
        fail("a flood request: " + std::string(e.what()));
    }
    return asked.load();
}

void run_for(double seconds, std::atomic<bool>& stop) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop.store(true);
}

int run(const std::string& api, const std::string& result, const std::string& member, int connections,
        double seconds, const std::string& pid) {
    const Url url = parse_url(api);
    const std::string base = url.path + "/results/" + result;
    const std::string read_path = base + "/files/" + member + "?raw=true";
    {
        Client warm(url);
        for (int i = 0; i < 200; ++i) warm.get(read_path);
    }

    // The member's read alone.
    Reads quiet;
    double cpu0 = cpu_seconds_of(pid);
    {
        std::atomic<bool> stop{false};
        std::thread timer(run_for, seconds, std::ref(stop));
        read_until(url, read_path, stop, quiet);
        timer.join();
    }
    const double cpu_read_ms = (cpu_seconds_of(pid) - cpu0) * 1e3 / static_cast<double>(quiet.times.size());

    // The flood alone.
    cpu0 = cpu_seconds_of(pid);
    uint64_t asked = 0;
    {
        std::atomic<bool> stop{false};
        std::thread timer(run_for, seconds, std::ref(stop));
        asked = flood(url, base, connections, stop);
        timer.join();
    }
    const double cpu_flood_ms = (cpu_seconds_of(pid) - cpu0) * 1e3 / static_cast<double>(asked);

    // The flood, and the member's reader beside it.
    Reads beside;
    uint64_t asked_beside = 0;
    {
        std::atomic<bool> stop{false};
        std::thread flooding([&] { asked_beside = flood(url, base, connections, stop); });
        std::thread timer(run_for, seconds, std::ref(stop));
        read_until(url, read_path, stop, beside);
        timer.join();
        flooding.join();
    }

    // For comparison: the same reader beside as many connections reading the member, as busy
    // clients of real pages would.
    Reads beside_reads;
    uint64_t read_beside = 0;
    {
        std::atomic<bool> stop{false};
        std::thread flooding([&] { read_beside = flood(url, base, connections, stop, member); });
        std::thread timer(run_for, seconds, std::ref(stop));
        read_until(url, read_path, stop, beside_reads);
        timer.join();
        flooding.join();
    }
    std::printf("member read beside %d connections reading it (%llu reads): p95 %.3f ms\n", connections,
                static_cast<unsigned long long>(read_beside), percentile(beside_reads.times, 95));

    const double p95_quiet = percentile(quiet.times, 95), p95_beside = percentile(beside.times, 95);
    const double cpu_ratio = cpu_flood_ms / cpu_read_ms, p95_ratio = p95_beside / p95_quiet;
    std::printf("member read alone: %zu reads, server CPU %.3f ms a read, p95 %.3f ms\n", quiet.times.size(),
                cpu_read_ms, p95_quiet);
    std::printf("flood of %d connections: %llu names asked (all 404), server CPU %.3f ms a request, ratio %.2f\n",
                connections, static_cast<unsigned long long>(asked), cpu_flood_ms, cpu_ratio);
    std::printf("member read beside the flood (%llu names asked): %zu reads, p95 %.3f ms, ratio %.2f\n",
                static_cast<unsigned long long>(asked_beside), beside.times.size(), p95_beside, p95_ratio);
    if (cpu_ratio >= p95_ratio) {
        std::printf("names_flood: ours %.3f ms CPU a name lacking, anchor %.3f ms CPU a member read, ratio %.2f (goal %.1f)\n",
                    cpu_flood_ms, cpu_read_ms, cpu_ratio, kGoal);
    } else {
        std::printf("names_flood: ours p95 %.3f ms beside the flood, anchor p95 %.3f ms alone, ratio %.2f (goal %.1f)\n",
                    p95_beside, p95_quiet, p95_ratio, kGoal);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 6) return run(args[0], args[1], args[2], std::stoi(args[3]), std::stod(args[4]), args[5]);
    std::cerr << "usage: bench-names_flood <api> <result id> <member> <flood connections> <seconds> <server pid>\n";
    return 2;
} catch (const std::exception& e) {
    std::cerr << "names_flood: " << e.what() << "\n";
    return 1;
}
