// A failing section's log opened at its first error: on a generated task log (1.9 GB unless a
// size is given) whose first error line is near its end, the time to the page that holds it,
// through the viewer on a loopback port (the first error answer, then that line page), beside
// `grep -n -m1 -E` with the page's pattern plus `tail -n +N | head -n 100` on the same file.
// Alternating rounds, medians; the viewer's peak RSS. The file is removed at the end.
//
// Usage: bench-first_error [SIZE]   SIZE in bytes, with K, M or G (default 1900M);
//        KORVEX_BENCH_BYTES gives it too.
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "korvex/log/commands/archive/archive_catalog.hpp"
#include "korvex/log/commands/parser/core/parser.hpp"
#include "korvex/log/commands/web/server.hpp"
#include "measure.hpp"
#include "runtime/json/json.hpp"
#include "support/dir_archive.hpp"
#include "support/http_server.hpp"

namespace {

namespace fs = std::filesystem;
using bench::median;
using bench::seconds;
using runtime::Value;

constexpr int kRounds = 5;
constexpr int64_t kPage = 100;
// The pattern starts with '-', so grep needs -e before it, and it goes to the shell in single
// quotes, so it must hold none itself. Case matters: "errors" does not match, "-4-" is outside
// [0-3], and the closing \b keeps FAIL from matching inside FAILOVER.
const char* const kPattern = "-[0-3]-[A-Z]+: |\\b(ERROR|FAIL|FAILED|FAILURE|Traceback)\\b";

// Fractions work: "1.5G" gives 1610612736. One character after the number is looked at, so
// "1900MB" equals "1900M" and an unknown suffix means plain bytes. Text without a number gives 0,
// which main rejects as too small.
int64_t parse_size(const char* text) {
    char* end = nullptr;
    double v = std::strtod(text, &end);
    switch (end && *end ? *end : ' ') {
        case 'K': case 'k': v *= 1024; break;
        case 'M': case 'm': v *= 1024 * 1024; break;
        case 'G': case 'g': v *= 1024.0 * 1024 * 1024; break;
        default: break;
    }
    return static_cast<int64_t>(v);
}

// Task-log records, command banners and device output, with near misses of the error words
// ("errors", "FAILOVER", "-4-WARNING"); the first error record at 97% of the file.
struct Generated {
    // While generating, this is also the 0-based number of the next line, so every line appended
    // must raise it by one.
    int64_t lines = 0;
    int64_t error_line = 0;  // 0-based
    // The whole record with its newline, searched for in the page each side returns.
    std::string error_text;
};

// Lines gather in a buffer that is written out once it passes 1 MiB. The size is tested between
// blocks of 40 lines, so the file may end slightly past `bytes`.
Generated generate(const fs::path& path, int64_t bytes) {
    std::ofstream out(path, std::ios::binary);
    std::string buf;
    buf.reserve(2 << 20);
    Generated g;
    int64_t written = 0;
    bool error_written = false;
    // For 1900M this is 1992294400 / 100 * 97 = 1932525568.
    const int64_t error_at = bytes / 100 * 97;
    // `text` must hold no newline, or g.lines would fall behind the real line count.
    auto record = [&](const char* tag, const std::string& text) {
        buf += std::to_string(g.lines) + ": benchhost: 2026-12-14T06:21:40: %" + tag +
               ": %[pid=3104][pname=Task-1]: " + text + "\n";
        ++g.lines;
    };
    while (written + static_cast<int64_t>(buf.size()) < bytes) {
        for (int k = 0; k < 40; ++k) {
            const int64_t n = g.lines;
            // Tested before the choices by k, so the error takes the place of whatever line was
            // due. Even at the 1 MiB minimum the last 3% spans many blocks, so this point is
            // reached before the loop ends.
            if (!error_written && written + static_cast<int64_t>(buf.size()) >= error_at) {
                g.error_line = g.lines;
                record("SCRIPT-3-ERROR", "Failed: route table lacks 10.9.0.0/16");
                // The search starts at size - 2 to skip the record's own newline and find the one
                // before it. If the record is first in the buffer, rfind gives npos, and npos + 1
                // wraps to 0, the buffer's start.
                g.error_text = buf.substr(buf.rfind('\n', buf.size() - 2) + 1);
                error_written = true;
            } else if (k == 0) {
                record("SCRIPT-6-INFO", "+++ R1: executing command 'show ip route " + std::to_string(n) + "' +++");
            } else if (k == 17) {
                record("SCRIPT-4-WARNING", "FAILOVER timer at 80%, 0 errors so far");
            } else if (k == 30) {
                record("SCRIPT-6-INFO", "step done");
            } else {
                buf += "  B    10." + std::to_string(k) + "." + std::to_string(n % 250) +
                       ".0/24 [20/0] via 10.0.0.2, 00:41:" + std::to_string(n % 60) + "\n";
                ++g.lines;
            }
        }
        // Flushing between blocks keeps the error record whole in `buf` while its text is copied
        // out.
        if (buf.size() >= (1u << 20)) {
            out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
            written += static_cast<int64_t>(buf.size());
            buf.clear();
        }
    }
    out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    return g;
}

// The standard output of a shell command.
std::string capture(const std::string& cmd) {
    // A command that cannot be started gives an empty string. The anchor then reads line -1 from
    // it, which counts as a mismatch.
    std::string out;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) return out;
    char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
    ::pclose(pipe);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const char* size_text = argc > 1 ? argv[1] : std::getenv("KORVEX_BENCH_BYTES");
    const int64_t bytes = parse_size(size_text ? size_text : "1900M");
    if (bytes < (1 << 20)) {
        std::fprintf(stderr, "usage: bench-first_error [SIZE]   (at least 1M)\n");
        return 2;
    }
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/bench-first_error.XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path dir = pattern;
    struct statvfs vfs {};
    // The margin of a fifth means 1900M needs 2280 MB free. If statvfs itself fails, the check is
    // skipped.
    if (::statvfs(dir.c_str(), &vfs) == 0 &&
        static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize) < static_cast<double>(bytes) * 1.2) {
        std::fprintf(stderr, "first_error: not enough free space in /tmp for %lld MB\n", static_cast<long long>(bytes >> 20));
        fs::remove_all(dir);
        return 1;
    }
    const fs::path log = dir / "TaskLog.Task-1";
    std::printf("generating a %lld MB task log in %s\n", static_cast<long long>(bytes >> 20), dir.c_str());
    const Generated g = generate(log, bytes);
    // A two-byte stub, not a real zip: the result is set by hand below, and the log lies as a
    // plain file in the directory.
    std::ofstream(dir / "a1.zip") << "PK";
    fs::create_directories(dir / "static");
    std::ofstream(dir / "static" / "index.html") << "shell";

    // The viewer over the directory: one failing test case whose log is the whole task log.
    korvex::log::commands::parser::init();
    // log_file must equal the name of the generated file, and the section's id is what the request
    // path below ends with.
    Value stored = runtime::json::loads(R"({"meta": {"exec_host": "benchhost", "job": "bench"}, "summary": {},
        "scripts": [{"meta": {"task_id": "Task-1", "name": "s", "path": "/p"}, "summary": {}, "sections": [
        {"id": "1", "section_id": "case-1", "section_name": "test_route_table", "result": "failed",
         "log_file": "TaskLog.Task-1", "log_start": 0, "log_size": -1}]}]})");
    using korvex::log::commands::ArchiveCatalog;
    using korvex::log::commands::LogViewerServer;
    using korvex::test::DirArchive;
    // The lambdas capture `dir` and `stored` by value, so they stay valid whenever the server
    // calls them.
    LogViewerServer server(LogViewerServer::Options{
        .archive = std::make_shared<DirArchive>(dir, dir / "a1.zip"),
        .make_catalog =
            [dir, stored] {
                return std::make_unique<ArchiveCatalog>(
                    [dir, stored](const fs::path& zip) {
                        auto archive = std::make_shared<DirArchive>(dir, zip);
                        archive->stored_result = stored;
                        return archive;
                    },
                    /*index=*/false);
            },
        .static_dir = dir / "static",
    });
    // Declared after `server`, so it is destroyed first.
    support::ServedApp served(server);
    const std::string section = "/private/v1/standalone/results/LOG0000001/sections/1";
    const std::string quoted = "'" + log.string() + "'";

    std::vector<double> ours, anchor;
    bool same = true;
    for (int round = 0; round < kRounds; ++round) {
        // The timing covers both requests, the parsing of both answers and the comparison with the
        // generated error.
        ours.push_back(seconds([&] {
            const Value found = runtime::json::loads(support::http_get(served.port(), section + "/first_error").body);
            const int64_t line = found.at("line").as_int();
            const auto page = support::http_get(served.port(), section + "/logline?offset=" +
                                                                   std::to_string(line / kPage * kPage) +
                                                                   "&limit=" + std::to_string(kPage));
            same = same && line == g.error_line &&
                   runtime::json::loads(page.body).at("file_content").as_text().find(g.error_text) != std::string::npos;
        }));
        anchor.push_back(seconds([&] {
            const std::string hit = capture("LC_ALL=C grep -n -m1 -E -e '" + std::string(kPattern) + "' " + quoted);
            // atoll stops at the colon after grep's line number, and the 1 comes off because grep
            // counts from 1 while g.error_line counts from 0.
            const int64_t line = std::atoll(hit.c_str()) - 1;
            const std::string page = capture("tail -n +" + std::to_string(line / kPage * kPage + 1) + " " + quoted +
                                             " | head -n " + std::to_string(kPage));
            same = same && line == g.error_line && page.find(g.error_text) != std::string::npos;
        }));
    }
    fs::remove_all(dir);
    const double o = median(ours), a = median(anchor);
    std::printf("%lld MB, %lld lines, first error on line %lld; both found it on its page: %s\n",
                static_cast<long long>(bytes >> 20), static_cast<long long>(g.lines),
                static_cast<long long>(g.error_line + 1), same ? "yes" : "NO");
    // The server runs inside this process, so the peak also takes in the generator's buffer and
    // the pages read here.
    std::printf("viewer process peak RSS: %ld MB\n", bench::peak_rss_kb() / 1024);
    std::printf("first_error: ours %.3f s, anchor %.3f s, ratio %.2f (goal 1.0)\n", o, a, o / a);
    // The exit status tells whether both sides found the right line in every round; a slow ratio
    // does not change it.
    return same ? 0 : 1;
}
