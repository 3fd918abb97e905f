#pragma once
// What a benchmark reads of the server it drives, from /proc: the CPU time the process has used
// (all its threads, those gone too) and its resident memory now. Header only: every
// bench/src/*.cpp is a program. A process that is gone raises std::runtime_error.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>

namespace bench {

// The CPU seconds process `pid` has used, user and system. In clock ticks (10 ms on most
// kernels): a figure of one request is that coarse.
inline double cpu_seconds_of(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) {
        throw std::runtime_error("cannot read /proc/" + pid + "/stat (has the server exited?)");
    }
    std::istringstream fields(stat.substr(paren + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The resident memory of process `pid` now (VmRSS), in KiB.
inline long rss_kb_of(const std::string& pid) {
    std::ifstream status("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    throw std::runtime_error("no VmRSS for pid " + pid + " (has the server exited?)");
}

}  // namespace bench
