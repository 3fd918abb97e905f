/*
 * Tests code points for whitespace and trims it from either end of a UTF-8 view without copying.
 * Both trims test ASCII bytes directly and call decode_next for the rest, stopping at the first
 * character that is not blank or does not decode.
 */
#include "runtime/text/whitespace.hpp"

#include "runtime/text/utf8.hpp"

namespace runtime::text {

bool is_space(char32_t cp) noexcept {
    // The narrowing to char loses nothing here, because the value is below 0x80.
    if (cp < 0x80) return is_ascii_space(static_cast<char>(cp));
    switch (cp) {
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string_view lstrip(std::string_view s) noexcept {
    size_t pos = 0;
    while (pos < s.size()) {
        if (static_cast<unsigned char>(s[pos]) < 0x80) {
            if (!is_ascii_space(s[pos])) break;
            ++pos;
            continue;
        }
        size_t next = pos;
        auto cp = decode_next(s, next);
        if (!cp || !is_space(*cp)) break;
        pos = next;
    }
    return s.substr(pos);
}

std::string_view rstrip(std::string_view s) noexcept {
    size_t end = s.size();
    while (end > 0) {
        if (static_cast<unsigned char>(s[end - 1]) < 0x80) {
            if (!is_ascii_space(s[end - 1])) break;
            --end;
            continue;
        }
        // Step back to the start of the last code point.
        size_t start = end - 1;
        while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        size_t next = start;
        auto cp = decode_next(s, next);
        // The decoded character must end exactly at `end`. In C2 A0 80 the step back reaches C2,
        // which decodes as a blank but ends one byte early, so the stray 80 stops the trim.
        if (!cp || next != end || !is_space(*cp)) break;
        end = start;
    }
    return s.substr(0, end);
}

std::string_view strip(std::string_view s) noexcept { return rstrip(lstrip(s)); }

}  // namespace runtime::text
