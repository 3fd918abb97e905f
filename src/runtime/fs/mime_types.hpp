#pragma once
// The MIME type guess from a file name, standard types only (no system files consulted, so the
// answer is the same on every machine).
#include <optional>
#include <string>
#include <string_view>

namespace runtime::fs {

// The type for the name's last extension (case-insensitive after an exact-case miss), or none.
std::optional<std::string> guess_type(std::string_view filename);

}  // namespace runtime::fs
