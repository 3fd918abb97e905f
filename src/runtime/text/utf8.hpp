#pragma once
// Strict UTF-8: overlong forms, surrogates and code points past U+10FFFF are invalid, as the
// runtime's decoder holds them.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace runtime::text {

// Decodes the code point at `pos` and advances past it. An invalid sequence gives nothing and
// advances one byte, so callers can step over bad bytes.
std::optional<char32_t> decode_next(std::string_view s, size_t& pos) noexcept;

// The offset of the first invalid byte, or nothing when `s` is valid UTF-8.
std::optional<size_t> find_invalid_utf8(std::string_view s) noexcept;
inline bool is_valid_utf8(std::string_view s) noexcept { return !find_invalid_utf8(s); }

// Raises DecodeError with the runtime's message ("'utf-8' codec can't decode byte 0x.. in
// position N: invalid start byte") when `s` is not valid UTF-8. `offset` is where `s` starts in
// the whole input, for checks made piece by piece; positions in the message count from there.
void check_utf8(std::string_view s, size_t offset = 0);

void append_utf8(std::string& out, char32_t cp);

// Where a text cut at `at` bytes (at most its size) must end so as to keep its last character
// whole: `at`, or the start of the character `at` falls inside. Bytes only, never decoded.
inline size_t char_boundary(std::string_view s, size_t at) noexcept {
    if (at >= s.size()) return s.size();
    while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
    return at;
}

}  // namespace runtime::text
