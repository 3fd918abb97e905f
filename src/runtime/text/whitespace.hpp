#pragma once
// The runtime's whitespace set (what its str.isspace and argument-less strip treat as blank):
// ASCII blanks, the separators U+001C..U+001F, NEL, NBSP and the Unicode space separators.
#include <string_view>

namespace runtime::text {

bool is_space(char32_t cp) noexcept;

// Without surrounding whitespace; the result views `s`. Invalid UTF-8 bytes are not blank.
std::string_view strip(std::string_view s) noexcept;
std::string_view lstrip(std::string_view s) noexcept;
std::string_view rstrip(std::string_view s) noexcept;

}  // namespace runtime::text
