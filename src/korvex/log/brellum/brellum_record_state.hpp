#pragma once
// The process-wide state task-log records read, shared by the record and the direct line.
#include <string>

namespace korvex::log::brellum::detail {

// Live threads of the process as a record counts them; counts the calling thread as one that logs.
int live_threads();
// The host name records carry now, or nullptr while a test seam supplies it.
const std::string* shared_hostname();

}  // namespace korvex::log::brellum::detail
