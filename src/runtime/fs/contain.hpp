#pragma once
// Keeping outside-given relative paths inside their base directory.
#include <optional>
#include <string>
#include <string_view>

namespace runtime::fs {

// `relative` joined below `base` when it names a place inside `base`; nothing when `relative`
// is empty, absolute, holds a NUL byte or a ".." component, or resolves (through links) to a
// place outside `base`. A path that does not exist yet is judged by its text alone, so the
// caller's open still decides "not found". Blocking (realpath); cheap enough for the loop.
std::optional<std::string> join_inside(const std::string& base, std::string_view relative);

}  // namespace runtime::fs
