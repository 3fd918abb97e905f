#pragma once
// Error texts for browsers: a file of the run is named relative to the run directory, so a
// reply never tells a page where on the server the run lies.
//
// Pure function, any thread.
#include <filesystem>
#include <string>

namespace korvex::log::commands {

// `text` with every "<run_dir>/" (as given and as resolved) left out and the run directory
// itself written ".": "[Errno 2] No such file: '/runs/job1/TaskLog.x'" -> "... 'TaskLog.x'".
// A path that merely begins like the run directory ("/runs/job10/...") stays as it is.
std::string relative_to_run(std::string text, const std::filesystem::path& run_dir);

}  // namespace korvex::log::commands
