#include "korvex/log/commands/utf8_text.hpp"

#include <cstdint>
#include <cstring>

#include "runtime/error.hpp"
#include "runtime/text/utf8.hpp"

namespace korvex::log::commands {

namespace {

bool is_continuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

// Number of bytes of the sequence a lead byte starts; 0 for a byte that starts none.
int sequence_length(unsigned char c) noexcept {
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return 2;
    if (c >= 0xE0 && c <= 0xEF) return 3;
    if (c >= 0xF0 && c <= 0xF4) return 4;
    return 0;
}

// The allowed range of the byte after a lead byte (rules out overlongs, surrogates, > U+10FFFF).
bool second_byte_ok(unsigned char lead, unsigned char c) noexcept {
    switch (lead) {
        case 0xE0: return c >= 0xA0 && c <= 0xBF;
        case 0xED: return c >= 0x80 && c <= 0x9F;
        case 0xF0: return c >= 0x90 && c <= 0xBF;
        case 0xF4: return c >= 0x80 && c <= 0x8F;
        default: return is_continuation(c);
    }
}

size_t skip_leading_continuations(std::string_view s) noexcept {
    size_t k = 0;
    while (k < s.size() && k < 3 && is_continuation(static_cast<unsigned char>(s[k]))) ++k;
    return k;
}

// Raises the runtime's decoding error for the invalid bytes found from `at` on.
[[noreturn]] void raise_decode(std::string_view s, size_t at) {
    runtime::text::check_utf8(s.substr(0, at + 1));
    throw runtime::DecodeError("invalid utf-8");  // not reached: the byte at `at` is invalid
}

}  // namespace

size_t utf8_valid_prefix(std::string_view s, bool& truncated) noexcept {
    truncated = false;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        // Plain ASCII runs, 8 bytes at a time: the common case of a task log.
        while (i + 8 <= n) {
            uint64_t word;
            std::memcpy(&word, p + i, 8);
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        const int len = sequence_length(c);
        if (len == 0) return i;
        for (int k = 1; k < len; ++k) {
            if (i + k >= n) {
                truncated = true;
                return i;
            }
            const bool ok = k == 1 ? second_byte_ok(c, p[i + 1]) : is_continuation(p[i + k]);
            if (!ok) return i;
        }
        i += static_cast<size_t>(len);
    }
    return n;
}

std::string utf8_page_text(std::string_view raw, size_t cut, bool may_start_inside) {
    const size_t start = may_start_inside ? skip_leading_continuations(raw.substr(0, cut)) : 0;
    std::string_view page = raw.substr(start, cut - start);
    bool truncated = false;
    size_t valid = utf8_valid_prefix(page, truncated);
    if (valid == page.size()) return std::string(page);
    if (!truncated) raise_decode(raw, start + valid);
    // The last character runs past the page edge: finish it from the bytes after the page,
    // or leave it out when the file ends inside it.
    const size_t lead = start + valid;
    const size_t len = static_cast<size_t>(sequence_length(static_cast<unsigned char>(raw[lead])));
    if (lead + len > raw.size()) return std::string(raw.substr(start, valid));
    std::string_view whole = raw.substr(start, lead + len - start);
    valid = utf8_valid_prefix(whole, truncated);
    if (valid != whole.size()) raise_decode(raw, start + valid);
    return std::string(whole);
}

std::string_view utf8_line_text(std::string_view line, bool may_start_inside) {
    if (may_start_inside) line.remove_prefix(skip_leading_continuations(line));
    bool truncated = false;
    const size_t valid = utf8_valid_prefix(line, truncated);
    if (valid == line.size()) return line;
    if (!truncated) raise_decode(line, valid);
    return line.substr(0, valid);
}

}  // namespace korvex::log::commands
