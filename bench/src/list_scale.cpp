// The client of bench/list_scale: the results list of a root of many archives with many members
// each, and what its pages leave to the other requests. Against one viewer (`korvex logs view`)
// whose root holds the raw archives and one xUnit archive (the newest), over kept-alive
// connections (http_client.hpp):
//   open     the list's first entry (the xUnit archive), its result and a page of one of its
//            section logs: the model is kept; one more such page, its server CPU;
//   pages    <pages> times: the whole list (every archive parsed again), its wall time, the
//            server's RSS after it and the server CPU of one page of that section log (a whole
//            parse of the xUnit report again when the page let its model go); then, side by
//            side, the anchor: `zipinfo -1` over every raw archive, one process each, in turn;
//   warm-up  a name each raw archive lacks, once each: the first file request of an archive
//            extracts it (thousands of files each, so this takes a while);
//   flood    <flood rounds> walks over the raw archives asking names they lack (each a 404),
//            over <connections> connections: the server CPU per 404.
// Ours is the median of the later pages (the second on), the anchor the median of the zipinfo
// runs: a later page must not read again what zipinfo reads.
// Usage:
//   bench-list_scale <api> <server pid> <xUnit archive> <raw archive list> <pages> <flood rounds>
//                    <connections>
// <api> is the viewer's "http://host:port/private/v1/standalone"; <raw archive list> a file of
// the raw archives' paths, one a line, as the viewer lists them. Any unexpected status, closed
// connection or timeout ends the run with a message and exit status 1.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "http_client.hpp"
#include "measure.hpp"
#include "result_answer.hpp"
#include "server_process.hpp"

extern char** environ;

namespace {

using namespace bench::http_client;
using bench::cpu_seconds_of;
using bench::rss_kb_of;

constexpr double kRatioGoal = 0.1;
constexpr double kPageGoalSeconds = 2;
constexpr long kRssGoalMb = 600;
constexpr double kSectionLogGoalMs = 60;
constexpr double kPer404GoalMs = 3;
// How long a request may make no progress: a whole list of the regression takes minutes at first.
constexpr int kPageTimeout = 1800;
constexpr int kRequestTimeout = 600;

struct Entry {
    std::string id;
    std::string location;
    std::string status;
};

// The entries of a list page, checked: `expected` of them, none errored.
std::vector<Entry> entries_of(std::string_view body, size_t expected) {
    boost::json::error_code ec;
    const boost::json::value page = boost::json::parse(body, ec);
    if (ec) fail("the list is not JSON: " + ec.message());
    std::vector<Entry> entries;
    for (const auto& item : page.at("results").as_array()) {
        const auto& fields = item.as_object();
        const auto* location = fields.if_contains("archive_location");
        entries.push_back({std::string(fields.at("result_id").as_string()),
                           location && location->is_string() ? std::string(location->get_string()) : "",
                           std::string(fields.at("status").as_string())});
        if (entries.back().status == "errored") fail("the list says " + entries.back().location + " is errored");
    }
    if (entries.size() != expected) {
        fail("the list has " + std::to_string(entries.size()) + " entries, not " + std::to_string(expected));
    }
    return entries;
}

// The wall seconds of `zipinfo -1` over each of `zips`, one process after the other, its
// listing thrown away.
double zipinfo_all(const std::vector<std::string>& zips) {
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    for (const std::string& zip : zips) {
        char* argv[] = {const_cast<char*>("zipinfo"), const_cast<char*>("-1"), const_cast<char*>(zip.c_str()), nullptr};
        pid_t child = 0;
        if (int rc = ::posix_spawnp(&child, "zipinfo", &actions, nullptr, argv, environ); rc != 0) {
            fail("cannot run zipinfo: " + std::string(std::strerror(rc)));
        }
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) continue;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("zipinfo -1 " + zip + " failed");
    }
    const double seconds = ms_since(start) / 1e3;
    ::posix_spawn_file_actions_destroy(&actions);
    return seconds;
}

// Waits (up to 5 s) for a tenth of a second in which the server uses no CPU, so that what is
// measured next is the next request's alone.
void settle(const std::string& pid) {
    for (int i = 0; i < 50; ++i) {
        const double before = cpu_seconds_of(pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (cpu_seconds_of(pid) == before) return;
    }
}

// The server CPU ms of one GET of `path`, over a connection of its own: the server closes one
// kept alive while a list page and the anchor run (75 s).
double cpu_ms_of(const Url& url, const std::string& path, const std::string& pid) {
    Client client(url, kRequestTimeout);
    client.get(url.path + "/results?offset=0&limit=0");  // connected: what follows is the request alone
    settle(pid);
    const double before = cpu_seconds_of(pid);
    client.get(path);
    return (cpu_seconds_of(pid) - before) * 1e3;
}

// Runs `ask(client, k)` for k in [0, count), over `connections` connections at once (k goes to
// connection k % connections); the first failure ends the run.
void over_connections(const Url& url, int connections, size_t count, const std::function<void(Client&, size_t)>& ask) {
    Connections group(url, kRequestTimeout);
    group.run(connections, [&](Client& client, int c) {
        for (size_t k = static_cast<size_t>(c); k < count && !group.failed(); k += static_cast<size_t>(connections)) {
            ask(client, k);
        }
    });
}

std::vector<std::string> lines_of(const std::string& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    if (lines.empty()) fail(file + " lists no archive");
    return lines;
}

std::string joined_mb(const std::vector<long>& kbs) {
    std::string out;
    for (long kb : kbs) out += (out.empty() ? "" : ", ") + std::to_string(kb / 1024);
    return out;
}

std::string joined_ms(const std::vector<double>& values) {
    std::string out;
    for (double v : values) out += (out.empty() ? "" : ", ") + std::to_string(static_cast<long>(v + 0.5));
    return out;
}

int run(const std::string& api, const std::string& pid, const std::string& xunit, const std::string& raw_list,
        int pages, int flood_rounds, int connections) {
    const Url url = parse_url(api);
    const std::vector<std::string> raws = lines_of(raw_list);
    const size_t expected = raws.size() + 1;
    const std::string results = url.path + "/results";
    std::printf("server RSS at start: %ld MB\n", rss_kb_of(pid) / 1024);

    // The xUnit archive, opened as a user would: its model is kept from here on.
    Client client(url, kRequestTimeout);
    client.get(results + "?offset=0&limit=1");
    const std::vector<Entry> newest = entries_of(client.body(), 1);
    if (newest[0].location != xunit) fail("the newest archive is " + newest[0].location + ", not " + xunit);
    const std::string result_path = results + "/" + newest[0].id;
    client.get(result_path);
    const std::string log_path = bench::section_log_path(result_path, client.body());
    client.get(log_path);
    const double kept_ms = cpu_ms_of(url, log_path, pid);
    std::printf("xUnit result %s opened; a page of its section log (%s), its model kept: %.0f ms CPU; "
                "server RSS %ld MB\n",
                newest[0].id.c_str(), log_path.c_str(), kept_ms, rss_kb_of(pid) / 1024);

    const std::string list_path = results + "?offset=0&limit=" + std::to_string(expected + 100);
    std::vector<double> page_seconds, anchor_seconds, log_ms;
    std::vector<long> rss;
    std::vector<Entry> entries;
    for (int page = 1; page <= pages; ++page) {
        Client lists(url, kPageTimeout);  // a connection per page, for the same cause
        page_seconds.push_back(bench::seconds([&] { lists.get(list_path); }));
        entries = entries_of(lists.body(), expected);
        rss.push_back(rss_kb_of(pid));
        log_ms.push_back(cpu_ms_of(url, log_path, pid));
        anchor_seconds.push_back(zipinfo_all(raws));
        std::printf("page %d: %zu archives in %.3f s; server RSS %ld MB; xUnit section log %.0f ms CPU; "
                    "anchor: zipinfo -1 over %zu archives %.2f s\n",
                    page, expected, page_seconds.back(), rss.back() / 1024, log_ms.back(), raws.size(),
                    anchor_seconds.back());
    }

    std::map<std::string, std::string> id_of;
    for (const Entry& entry : entries) id_of[entry.location] = entry.id;
    std::vector<std::string> raw_ids;
    for (const std::string& raw : raws) {
        auto found = id_of.find(raw);
        if (found == id_of.end()) fail("the list lacks " + raw);
        raw_ids.push_back(found->second);
    }
    auto missing_name = [&](Client& c, size_t k) {
        c.get(results + "/" + raw_ids[k % raw_ids.size()] + "/files/not-in-the-archive-" + std::to_string(k) +
                  ".txt?raw=true",
              404);
    };

    std::printf("warm-up: a name each of the %zu raw archives lacks, which extracts it (this takes a while)\n",
                raws.size());
    const double warm_seconds =
        bench::seconds([&] { over_connections(url, connections, raw_ids.size(), missing_name); });
    std::printf("warm-up: %zu archives extracted in %.1f s; server RSS %ld MB\n", raws.size(), warm_seconds,
                rss_kb_of(pid) / 1024);

    const size_t asked = raw_ids.size() * static_cast<size_t>(flood_rounds);
    settle(pid);
    const double cpu0 = cpu_seconds_of(pid);
    const double flood_seconds = bench::seconds([&] {
        over_connections(url, connections, asked, [&](Client& c, size_t k) { missing_name(c, raw_ids.size() + k); });
    });
    const double per_404_ms = (cpu_seconds_of(pid) - cpu0) * 1e3 / static_cast<double>(asked);
    std::printf("flood: %zu names the archives lack (%d walks over %zu archives, %d connections) in %.1f s: "
                "%.3f ms CPU a 404; server RSS %ld MB\n",
                asked, flood_rounds, raw_ids.size(), connections, flood_seconds, per_404_ms, rss_kb_of(pid) / 1024);

    const std::vector<double> later(page_seconds.begin() + 1, page_seconds.end());
    const double ours = bench::median(later), anchor = bench::median(anchor_seconds);
    long rss_max = 0;
    for (long kb : rss) rss_max = std::max(rss_max, kb);
    double log_max = 0;
    for (double ms : log_ms) log_max = std::max(log_max, ms);
    std::printf("later pages: median %.3f s (goal < %.0f s)\n", ours, kPageGoalSeconds);
    std::printf("server RSS after the pages: %s MB; highest %ld MB (goal < %ld MB)\n", joined_mb(rss).c_str(),
                rss_max / 1024, kRssGoalMb);
    std::printf("xUnit section log after the pages: %s ms CPU; highest %.0f ms (goal < %.0f ms; its model kept: "
                "%.0f ms; CPU in clock ticks)\n",
                joined_ms(log_ms).c_str(), log_max, kSectionLogGoalMs, kept_ms);
    std::printf("flood: %.3f ms CPU a 404 (goal < %.0f ms)\n", per_404_ms, kPer404GoalMs);
    std::printf("list_scale: ours %.3f s, anchor %.3f s, ratio %.3f (goal %.1f)\n", ours, anchor, ours / anchor,
                kRatioGoal);
    return 0;
}

}  // namespace

int main(int argc, char** argv) try {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it comes, into a pipe or a file too
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 7 && std::stoi(args[4]) >= 2 && std::stoi(args[5]) >= 1 && std::stoi(args[6]) >= 1) {
        return run(args[0], args[1], args[2], args[3], std::stoi(args[4]), std::stoi(args[5]), std::stoi(args[6]));
    }
    std::cerr << "usage: bench-list_scale <api> <server pid> <xUnit archive> <raw archive list> <pages (2 or more)> "
                 "<flood rounds> <connections>\n";
    return 2;
} catch (const std::exception& e) {
    std::cerr << "list_scale: " << e.what() << "\n";
    return 1;
}
