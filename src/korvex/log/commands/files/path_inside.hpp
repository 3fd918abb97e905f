#pragma once
// Containment of outside-given names below a base directory. Blocking (realpath).
#include <filesystem>
#include <optional>
#include <string>

namespace korvex::log::commands {

// True when `name` (relative, or absolute) has no ".." component and, when relative, stays below
// the base lexically. Pure: touches no file.
bool lexically_inside(const std::filesystem::path& base, const std::filesystem::path& name);

// True when `path` exists and resolves (through every link) to `base` or below it.
bool resolves_inside(const std::filesystem::path& base, const std::filesystem::path& path);

// True when opening `path` could only reach `base` or below it: its existing part resolved through
// every link, the missing rest (".." included) normalised lexically. A missing file below `base`
// counts as inside, so a refusal never tells whether a file outside exists.
bool lands_inside(const std::filesystem::path& base, const std::filesystem::path& path);

}  // namespace korvex::log::commands
