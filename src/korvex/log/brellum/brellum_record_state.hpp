#pragma once
// The process-wide state task-log records read, shared by the record and the direct line.
#include <atomic>
#include <cstdint>
#include <string>

namespace korvex::log::brellum::detail {

// How long a thread's live-thread answer is kept, in seconds.
constexpr double kThreadCountLifetime = 0.001;
// Counts the moments the answer may have changed without the kernel's count being read: a thread
// started logging or ended, the process forked.
extern std::atomic<uint32_t> thread_events;
// The calling thread's last answer: for which process, after which event, read when, how many.
struct KeptThreadCount {
    long pid = 0;
    uint32_t events = 0;
    double at = 0;
    int threads = 0;
};
extern constinit thread_local KeptThreadCount kept_thread_count;

// Live threads of the process as a record counts them; counts the calling thread as one that logs.
int live_threads();
// The calling thread's kept answer while it stands for process `pid` at `now`; 0 when it must be
// asked again (with live_threads_kept). Only for a process that has started a thread.
inline int kept_live_threads(long pid, double now) {
    const KeptThreadCount& kept = kept_thread_count;
    if (kept.threads > 0 && kept.pid == pid && kept.events == thread_events.load(std::memory_order_relaxed) && now >= kept.at &&
        now - kept.at < kThreadCountLifetime)
        return kept.threads;
    return 0;
}
// The same, the calling thread's answer kept for a millisecond of `now` (the record's time, in
// seconds) while no thread starts logging or ends: a thread's records come many a millisecond.
int live_threads_kept(double now);
// The host name records carry now, or nullptr while a test seam supplies it.
const std::string* shared_hostname();

}  // namespace korvex::log::brellum::detail
