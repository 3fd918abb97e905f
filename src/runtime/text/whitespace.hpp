#pragma once
// The runtime's whitespace set (what its str.isspace and argument-less strip treat as blank):
// ASCII blanks, the separators U+001C..U+001F, NEL, NBSP and the Unicode space separators.
#include <string_view>

namespace runtime::text {

bool is_space(char32_t cp) noexcept;
// is_space for a byte below 0x80 (a whole ASCII character); false for any other byte.
inline bool is_ascii_space(char c) noexcept {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 0x09 && u <= 0x0D) || (u >= 0x1C && u <= 0x20);
}

// Without surrounding whitespace; the result views `s`. Invalid UTF-8 bytes are not blank.
// ASCII ends (a log line's, as a rule) are taken without decoding.
std::string_view strip(std::string_view s) noexcept;
std::string_view lstrip(std::string_view s) noexcept;
std::string_view rstrip(std::string_view s) noexcept;

}  // namespace runtime::text
