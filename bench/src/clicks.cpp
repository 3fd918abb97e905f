// The client of bench/clicks: HTTP/1.1 GETs over one kept-alive connection per server
// (http_client.hpp).
// Usage:
//   bench-clicks clicks <viewer url> <viewer pid> <requests> <whole result file>
//     the first answer, then <requests> clicks round robin over the result, sections, their
//     commands and log pages; the server's RSS after 10 and after all; p50 and p99.
//   bench-clicks anchor <our whole result url> <nginx url of the same bytes>
//     the whole result read alternately from both (5 rounds of 20), p50 and p99 of each.
// Any bad status, closed connection or timeout ends the run with a message and exit status 1.

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "http_client.hpp"
#include "result_answer.hpp"
#include "server_process.hpp"

namespace {

using namespace bench::http_client;

// Percent-encodes all but unreserved characters and '/'.
std::string quote(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

constexpr const char* kApi = "/private/v1/standalone/results/LOG0000001";

int clicks(const std::string& url, const std::string& pid, long requests, const std::string& whole_file) {
    if (requests < 10) fail("at least 10 requests");
    Client client(parse_url(url));
    const std::string api = kApi;

    const auto start = Clock::now();
    client.get(api);
    const double first = ms_since(start) / 1e3;
    std::ofstream(whole_file, std::ios::binary).write(client.body().data(),
                                                      static_cast<std::streamsize>(client.body().size()));
    const std::vector<std::string> ids = bench::logged_section_ids(client.body(), "the whole result");

    std::vector<std::string> paths;
    for (size_t n = 0; n < 50; ++n) {
        const std::string base = api + "/sections/" + quote(ids[n * ids.size() / 50]);
        paths.push_back(api);
        paths.push_back(base);
        paths.push_back(base + "/commands");
        paths.push_back(base + "/log?offset=" + std::to_string(n % 3 * 64) + "&limit=4096");
    }
    std::vector<double> times;
    times.reserve(static_cast<size_t>(requests));
    long rss_10 = 0;
    for (long i = 0; i < requests; ++i) {
        const auto t0 = Clock::now();
        client.get(paths[static_cast<size_t>(i) % paths.size()]);
        times.push_back(ms_since(t0));
        if (i + 1 == 10) rss_10 = bench::rss_kb_of(pid);
    }
    const long rss_end = bench::rss_kb_of(pid);
    std::printf("%zu sections with logs; first answer (parse) %.2f s\n", ids.size(), first);
    std::printf("RSS after 10 answers %ld MB, after %ld %ld MB\n", rss_10 / 1024, requests, rss_end / 1024);
    std::printf("clicks: ours p50 %.2f ms, p99 %.2f ms, rss ratio %.2f (goal p50 < 10 ms, p99 < 50 ms, 1.2)\n",
                percentile(times, 50), percentile(times, 99), static_cast<double>(rss_end) / static_cast<double>(rss_10));
    return 0;
}

int anchor(const std::string& ours_url, const std::string& nginx_url) {
    Client ours(parse_url(ours_url));
    Client nginx(parse_url(nginx_url));
    auto read = [](Client& client) {
        const auto t0 = Clock::now();
        client.get(client.url().path);
        return ms_since(t0);
    };
    std::vector<double> o, a;
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 20; ++i) o.push_back(read(ours));
        for (int i = 0; i < 20; ++i) a.push_back(read(nginx));
    }
    const double size = static_cast<double>(ours.body().size()) / (1 << 20);
    if (nginx.body() != ours.body()) fail("nginx does not serve the same bytes as the viewer");
    std::printf("whole result (%.1f MiB), same client: ours p50 %.1f ms, p99 %.1f ms; "
                "nginx p50 %.1f ms, p99 %.1f ms; ratio p50 %.2f\n",
                size, percentile(o, 50), percentile(o, 99), percentile(a, 50), percentile(a, 99),
                percentile(o, 50) / percentile(a, 50));
    return 0;
}

}  // namespace

int main(int argc, char** argv) try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 5 && args[0] == "clicks") return clicks(args[1], args[2], std::stol(args[3]), args[4]);
    if (args.size() == 3 && args[0] == "anchor") return anchor(args[1], args[2]);
    std::cerr << "usage: bench-clicks clicks <viewer url> <viewer pid> <requests> <whole result file>\n"
                 "       bench-clicks anchor <our whole result url> <nginx url of the same bytes>\n";
    return 2;
} catch (const std::exception& e) {
    std::cerr << "clicks: " << e.what() << "\n";
    return 1;
}
