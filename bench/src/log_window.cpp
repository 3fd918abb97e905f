// Section log windows on a generated 2 GB task log: a byte page deep in the file, a line page
// deep in the file (a full line count) and the command scan of a 200 MB section, each beside its
// command-line anchor on the same bytes (`tail -c`, `wc -l`, `grep -c '+++'`), alternating over
// several rounds, medians reported, with the peak RSS of this process.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "korvex/log/commands/archive/archive_base.hpp"
#include "korvex/log/commands/parser/core/results_core.hpp"
#include "runtime/value/value.hpp"
#include "measure.hpp"

namespace {

namespace fs = std::filesystem;
using korvex::log::commands::ArchiveBase;
using korvex::log::commands::parser::BaseResultsParser;
using korvex::log::commands::parser::LogSection;
using bench::median;
using bench::peak_rss_kb;
using bench::seconds;
using support::run_loop;
using runtime::Value;

// Writes one large log into a fresh temporary directory, then times three kinds of read through
// two LogSection objects that share one archive, each read followed by a shell pipeline doing
// comparable work. The timings collect in vectors over the rounds and are reduced to medians at
// the end. Peak memory can only rise, so its first sample must come before any command scan. The
// directory is removed after the last measurement and before the report is printed. The constant
// is computed in 64 bits because 2 << 30 does not fit an int.
constexpr int64_t kFileBytes = 2LL << 30;
constexpr int64_t kSectionBytes = 200LL << 20;
// Must stay below kFileBytes by at least a page: 1900 MB into a 2048 MB file leaves 148 MB after
// it.
constexpr int64_t kPageOffset = 1900LL << 20;
constexpr int kRounds = 3;

// Stands in for a real archive: there is nothing to extract, and parsing hands back the results
// object that main stores in it beforehand.
class BenchArchive : public ArchiveBase {
public:
    explicit BenchArchive(fs::path d) { dir = std::move(d); }
    runtime::aio::Task<void> extract_archive() override { co_return; }
    runtime::aio::Task<std::shared_ptr<BaseResultsParser>> parse_archive(
        bool, korvex::log::commands::parser::ParserOptions) override {
        co_return results;
    }
};

// Task-log lines with a command banner and its raw output every 40 lines.
int64_t generate(const fs::path& path) {
    std::ofstream out(path, std::ios::binary);
    std::string buf;
    buf.reserve(1 << 20);
    int64_t written = 0, seq = 0, lines = 0;
    // Checks only the bytes already flushed, so the file ends on a whole block of 40 lines and is
    // slightly larger than kFileBytes.
    while (written < kFileBytes) {
        for (int k = 0; k < 40; ++k, ++seq, ++lines) {
            if (k == 0)
                buf += std::to_string(seq) + ": benchhost: 2024-05-06T07:08:09: %SCRIPT-6-INFO: %[pid=42][pname=w1]: "
                       "+++ dut1 on console: executing command 'display interface " + std::to_string(seq) + "' +++\n";
            else if (k == 20)
                buf += std::to_string(seq) + ": benchhost: 2024-05-06T07:08:10: %SCRIPT-6-INFO: %[pid=42][pname=w1]: "
                       "step done\n";
            else
                buf += "  GigabitEthernet0/" + std::to_string(k) + " is up, line protocol is up, packets " +
                       std::to_string(seq * 7) + "\n";
        }
        // Writes in pieces of about 1 MB, which keeps the generator's own memory small. That
        // matters because the peak RSS reported later covers the whole process.
        if (buf.size() >= (1u << 20)) {
            out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
            written += static_cast<int64_t>(buf.size());
            buf.clear();
        }
    }
    out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    return lines;
}

// Runs the command through the shell, so an anchor's time includes starting the shell and its
// tools. In a pipeline the redirection and the exit status are those of the last command, so a
// tail cut short by head does not count as a failure, while a grep that finds nothing does.
void shell(const std::string& cmd) {
    if (std::system((cmd + " > /dev/null").c_str()) != 0) {
        std::fprintf(stderr, "anchor failed: %s\n", cmd.c_str());
        std::exit(1);
    }
}

bool have(const char* tool) {
    return std::system((std::string("command -v ") + tool + " > /dev/null 2>&1").c_str()) == 0;
}

}  // namespace

int main() {
    // Looks for the tools first, so that a missing one ends the run before 2 GB are written.
    for (const char* tool : {"tail", "head", "wc", "grep"}) {
        if (!have(tool)) {
            std::printf("log_window: anchor tool %s is missing\n", tool);
            return 1;
        }
    }
    // A writable array, because mkdtemp replaces the X characters in place with the name it
    // creates.
    char pattern[] = "/tmp/bench-log_window.XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path dir = pattern;
    const fs::path log = dir / "task.log";
    std::printf("generating %lld MB task log in %s\n", static_cast<long long>(kFileBytes >> 20), dir.c_str());
    generate(log);
    // Quoted once here for the shell, as each anchor command pastes it in.
    const std::string q = "'" + log.string() + "'";

    BenchArchive archive(dir);
    archive.results = std::make_shared<BaseResultsParser>(archive);
    archive.results->results["meta"] = Value(runtime::Map{{"result_format", "yaml"}});
    // Has no log_start or log_size, unlike the next section, which is limited to the first 200 MB
    // of the same file.
    LogSection deep(archive, Value(runtime::Map{{"id", "1"}, {"log_file", "task.log"}}), "benchhost");
    LogSection section(archive,
                       Value(runtime::Map{{"id", "2"}, {"log_file", "task.log"}, {"log_start", 0},
                                          {"log_size", kSectionBytes}}),
                       "benchhost");

    std::vector<double> page_ours, page_anchor, lines_ours, lines_anchor, scan_ours, scan_anchor;
    int64_t total_lines = 0;
    size_t executions = 0;
    long window_rss_mb = 0;
    // Each read alternates with its anchor, so changes in machine load or file caching tend to
    // fall on both.
    for (int round = 0; round < kRounds; ++round) {
        page_ours.push_back(seconds([&] { run_loop(deep.read_logs(kPageOffset, 20480)); }));
        page_anchor.push_back(seconds([&] {
            // tail counts bytes from 1, hence the + 1: offset 1992294400 is its byte 1992294401.
            // head then stops at the same 20480 bytes the page asks for.
            shell("tail -c +" + std::to_string(kPageOffset + 1) + " " + q + " | head -c 20480");
        }));
        lines_ours.push_back(seconds([&] {
            // The total is unknown in the first round, so that one asks for lines from 0. Later
            // rounds use the count it returned to ask for the last 100 lines: a count of 1000000
            // would start at 999900.
            total_lines = run_loop(deep.read_log_lines(total_lines > 100 ? total_lines - 100 : 0, 100)).at("count").as_int();
        }));
        lines_anchor.push_back(seconds([&] { shell("wc -l " + q); }));
        // Sampled in the first round only, since from then on the peak includes the scan's
        // execution records.
        if (round == 0) window_rss_mb = peak_rss_kb() / 1024;  // reads only: bounded by the page size
        scan_ours.push_back(seconds([&] { executions = run_loop(section.all_executions()).size(); }));
        // head limits grep to the same 200 MB that the section covers.
        scan_anchor.push_back(seconds([&] {
            shell("head -c " + std::to_string(kSectionBytes) + " " + q + " | grep -c '+++'");
        }));
    }
    const long rss_mb = peak_rss_kb() / 1024;
    fs::remove_all(dir);

    const double po = median(page_ours), pa = median(page_anchor);
    const double lo = median(lines_ours), la = median(lines_anchor);
    const double so = median(scan_ours), sa = median(scan_anchor);
    std::printf("byte page at %lld MB: ours %.3f ms, anchor (tail -c | head -c) %.3f ms (goal < 1 ms)\n",
                static_cast<long long>(kPageOffset >> 20), po * 1e3, pa * 1e3);
    std::printf("line page over %lld lines: ours %.3f s, anchor (wc -l) %.3f s, ratio %.2f (goal 1.2)\n",
                static_cast<long long>(total_lines), lo, la, lo / la);
    std::printf("command scan of %lld MB (%zu executions): ours %.3f s, anchor (grep -c '+++') %.3f s, ratio %.2f\n",
                static_cast<long long>(kSectionBytes >> 20), executions, so, sa, so / sa);
    std::printf("peak RSS: %ld MB after the byte and line reads (goal < 64 MB), %ld MB with the scan's %zu "
                "execution records held\n", window_rss_mb, rss_mb, executions);
    // Repeats the line page figures, which serve as the benchmark's summary result.
    std::printf("log_window: ours %.3f s, anchor %.3f s, ratio %.2f (goal 1.2)\n", lo, la, lo / la);
    return 0;
}
