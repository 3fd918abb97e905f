#pragma once
// Where a finished job's archive is looked for: below the directory "archive" beside the
// run directory's parent ("<root>/runinfo/<run>" -> "<root>/archive"), a file named exactly
// "<run>.zip" at any depth.
//
// Blocking (walks the directory tree, opens the zip): run it with runtime::aio::offload.
#include <filesystem>
#include <optional>
#include <string>

namespace korvex::log::commands {

std::filesystem::path archive_root(const std::filesystem::path& runinfo_dir);

// The first regular file named exactly `run_name` + ".zip" below `root` (the root included), in
// name order, depth first; links to directories are not followed. A zip that is still being
// written (its central directory not there yet) is passed over. Nullopt when there is none or
// the root does not exist.
std::optional<std::filesystem::path> find_job_archive(const std::filesystem::path& root,
                                                      const std::string& run_name);

}  // namespace korvex::log::commands
