#pragma once
// The process-wide state task-log records read, shared by the record and the direct line.
#include <string>

namespace korvex::log::brellum::detail {

// Live threads of the process as a record counts them; counts the calling thread as one that logs.
int live_threads();
// The same, the calling thread's answer kept for a millisecond of `now` (the record's time, in
// seconds) while no thread starts logging or ends: a thread's records come many a millisecond.
int live_threads_kept(double now);
// The host name records carry now, or nullptr while a test seam supplies it.
const std::string* shared_hostname();

}  // namespace korvex::log::brellum::detail
