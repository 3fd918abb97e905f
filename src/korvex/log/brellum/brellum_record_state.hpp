#pragma once
// The process-wide state task-log records read, shared by the record and the direct line.
#include <sys/single_threaded.h>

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
// live_threads_kept when the thread's kept answer does not stand: asks, and keeps the answer.
int live_threads_asked(long pid, double now);
// The same, the calling thread's answer kept for a millisecond of `now` (the record's time, in
// seconds) while no thread starts logging or ends: a thread's records come many a millisecond.
// `pid` is the calling process's. A single-threaded process answers at once; only a threaded
// one's answers are kept (a process that started a thread stays threaded, but for a forked child,
// which has another pid).
inline int live_threads_kept(long pid, double now) {
    const KeptThreadCount& kept = kept_thread_count;
    if (!__libc_single_threaded && kept.threads > 0 && kept.pid == pid && kept.events == thread_events.load(std::memory_order_relaxed) &&
        now >= kept.at && now - kept.at < kThreadCountLifetime)
        return kept.threads;
    return live_threads_asked(pid, now);
}
// The host name records carry now, or nullptr while a test seam supplies it.
const std::string* shared_hostname();

}  // namespace korvex::log::brellum::detail
