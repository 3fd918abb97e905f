#include "korvex/log/commands/files/utf8_text.hpp"

#include "runtime/error.hpp"
#include "runtime/text/utf8.hpp"

namespace korvex::log::commands {

namespace {

bool is_continuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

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

// True when `tail` is the start of a valid character: completing it with continuation bytes
// gives one. Two fillers cover the narrower second-byte ranges (after E0/F0 and after ED/F4).
bool starts_a_character(std::string_view tail) {
    if (tail.empty() || tail.size() > 3) return false;
    for (const char* filler : {"\x80\x80\x80", "\xa0\xa0\xa0"}) {
        const std::string candidate = std::string(tail) + filler;
        size_t pos = 0;
        if (runtime::text::decode_next(candidate, pos) && pos > tail.size()) return true;
    }
    return false;
}

}  // namespace

size_t utf8_valid_prefix(std::string_view s, bool& truncated) {
    truncated = false;
    const auto bad = runtime::text::find_invalid_utf8(s);
    if (!bad) return s.size();
    const size_t at = *bad;
    truncated = starts_a_character(s.substr(at));
    return at;
}

std::pair<size_t, size_t> utf8_page_span(std::string_view raw, size_t cut, bool may_start_inside) {
    const size_t start = may_start_inside ? skip_leading_continuations(raw.substr(0, cut)) : 0;
    std::string_view page = raw.substr(start, cut - start);
    bool truncated = false;
    size_t valid = utf8_valid_prefix(page, truncated);
    if (valid == page.size()) return {start, page.size()};
    if (!truncated) raise_decode(raw, start + valid);
    // The last character runs past the page edge: finish it from the bytes after the page,
    // or leave it out when the file ends inside it.
    const size_t lead = start + valid;
    size_t end = lead;
    do ++end;
    while (end < raw.size() && end - lead < 4 && is_continuation(static_cast<unsigned char>(raw[end])));
    std::string_view whole = raw.substr(start, end - start);
    valid = utf8_valid_prefix(whole, truncated);
    if (valid == whole.size()) return {start, whole.size()};
    if (truncated && start + valid == lead) return {start, valid};
    raise_decode(raw, start + valid);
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
