#pragma once
// What the benchmark programs measure in their own process: CPU time, peak and current RSS, and a reader's
// whole parse of a generated directory. Header only: every bench/src/*.cpp is a program.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/value/heap_growth.hpp"
#include "support/dir_archive.hpp"
#include "support/run_loop.hpp"

namespace bench {

// Sets up the C heap as the `korvex` program does (heaps in huge pages, which may run the program
// again, and large growth steps), so what is measured runs under the viewer's settings. First
// thing in main, before threads.
inline void heap_as_the_viewer(char** argv) {
    runtime::exec_with_huge_page_heaps(argv);
    runtime::set_heap_growth();
}

// The process's CPU seconds so far.
inline double cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The process's peak resident set in KiB.
inline long peak_rss_kb() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The process's resident set now in KiB (0 without /proc).
inline long resident_kb() {
    long size = 0, resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &size, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The wall-clock seconds `fn` takes.
inline double seconds(const std::function<void()>& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The middle of the rounds' figures (the upper one of an even count).
inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs `Reader`'s whole parse over the files in `dir` and prints
// "<CPU seconds> <peak RSS in KiB> <sections>".
template <class Reader>
int parse_and_report(const std::string& dir) {
    korvex::test::DirArchive archive(dir);
    auto reader = std::make_shared<Reader>(archive);
    const double start = cpu_seconds();
    auto result = support::run_loop(reader->parse());
    const double seconds = cpu_seconds() - start;
    std::printf("%.3f %ld %zu\n", seconds, peak_rss_kb(), result->sections_dict->size());
    return 0;
}

}  // namespace bench
