#pragma once
// The viewer's package-wide constants and the logging configuration of its loggers.
//
// Values that depend on the process (installation prefix, home directory) are computed on first
// use (or by `init()`) and then kept for the life of the process. Nothing here logs or writes.
#include <filesystem>
#include <string_view>

#include "runtime/value/value.hpp"

namespace korvex::log::commands::settings {

// File names inside an archive's extraction directory.
inline constexpr std::string_view CACHED_RESULT_FILE = "parsed_script.json";
inline constexpr std::string_view KORVEX_HEALTH_FILE = "health_results.json";
inline constexpr std::string_view api_version = "20.8";

// The installation prefix of the running program: the directory above the `bin/` that holds
// the executable (/opt/venv for /opt/venv/bin/korvex). Per-user archives live under
// <prefix>/users/<login>/archive. Empty where the program's path cannot be told
// (runtime::process::executable_path): no path is derived from it then.
const std::filesystem::path& VENV_PATH();
// "~/.korvex/" with the tilde expanded, without the trailing separator (/home/tester/.korvex).
const std::filesystem::path& USER_ARCHIVES_DIRECTORY();
// Configuration for runtime::logging::dict_config: the logger "korvex.log.commands" at DEBUG,
// not propagating, without handlers; existing loggers stay enabled.
const runtime::Value& LOGGING();

// Computes every value above once; later calls do nothing.
void init();

// The pieces above, computed afresh (for the cached values and for tests).
std::filesystem::path venv_path_of(const std::filesystem::path& executable);
// HOME when set (even empty), else the user database's home directory, else "~" kept.
std::filesystem::path user_archives_directory();

}  // namespace korvex::log::commands::settings
