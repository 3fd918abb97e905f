#include "korvex/log/commands/web/answer_json.hpp"

#include <cstring>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "runtime/json/json.hpp"
#include "runtime/text/utf8.hpp"

namespace korvex::log::commands {

namespace {

using runtime::Value;

// Output cursor over a string sized ahead: room is checked once per step, not per byte. The
// hot loop keeps its position in locals (a store through a char pointer may alias any member).
class Cursor {
public:
    Cursor(std::string& out, size_t expected) : out_(out) {
        const size_t at = out_.size();
        out_.resize(at + expected + 64);
        at_ = out_.data() + at;
    }
    char* at() const { return at_; }
    void move_to(char* at) { at_ = at; }
    char* limit() const { return out_.data() + out_.size(); }
    // Room for `n` bytes from `at`; returns where `at` is now.
    char* room(char* at, size_t n) {
        if (static_cast<size_t>(limit() - at) >= n) return at;
        const size_t used = static_cast<size_t>(at - out_.data());
        out_.resize(std::max(out_.size() * 2, used + n));
        return out_.data() + used;
    }
    void put(std::string_view s) {
        at_ = room(at_, s.size());
        std::memcpy(at_, s.data(), s.size());
        at_ += s.size();
    }
    // Cuts the string to what was written.
    void finish() { out_.resize(static_cast<size_t>(at_ - out_.data())); }

private:
    std::string& out_;
    char* at_ = nullptr;
};

char* put_u_escape(char* d, unsigned unit) {
    static constexpr char kHex[] = "0123456789abcdef";
    d[0] = '\\';
    d[1] = 'u';
    for (int i = 0; i < 4; ++i) d[2 + i] = kHex[(unit >> (12 - 4 * i)) & 0xF];
    return d + 6;
}

// One byte or character that needs an escape, at `pos` of `s`, written at `d` (room for 12
// bytes); advances `pos` past it and returns the end of what was written.
char* put_escaped(char* d, std::string_view s, size_t& pos) {
    const auto c = static_cast<unsigned char>(s[pos]);
    if (c < 0x80) {
        ++pos;
        char short_form = 0;
        switch (c) {
            case '"': short_form = '"'; break;
            case '\\': short_form = '\\'; break;
            case '\n': short_form = 'n'; break;
            case '\r': short_form = 'r'; break;
            case '\t': short_form = 't'; break;
            case '\b': short_form = 'b'; break;
            case '\f': short_form = 'f'; break;
            default: return put_u_escape(d, c);  // the other controls and DEL
        }
        d[0] = '\\';
        d[1] = short_form;
        return d + 2;
    }
    // Bytes that are not UTF-8 are written as U+FFFD.
    char32_t cp = runtime::text::decode_next(s, pos).value_or(0xFFFD);
    if (cp < 0x10000) return put_u_escape(d, static_cast<unsigned>(cp));
    cp -= 0x10000;
    d = put_u_escape(d, 0xD800 + static_cast<unsigned>(cp >> 10));
    return put_u_escape(d, 0xDC00 + static_cast<unsigned>(cp & 0x3FF));
}

bool plain(unsigned char b) { return b >= 0x20 && b < 0x7F && b != '"' && b != '\\'; }

// `s` as a JSON string with non-ASCII escaped. Sixteen bytes are stored at each step whatever
// they hold; the position then moves past the plain ones only.
void put_text(Cursor& out, std::string_view s) {
    // Room kept ahead at each step: one block, plus the longest escape after a partial one.
    constexpr size_t kAhead = 32;
    char* d = out.room(out.at(), kAhead);
    char* limit = out.limit();
    *d++ = '"';
    size_t pos = 0;
    while (pos < s.size()) {
        if (static_cast<size_t>(limit - d) < kAhead) {
            d = out.room(d, kAhead + (s.size() - pos) + (s.size() - pos) / 8);
            limit = out.limit();
        }
#if defined(__SSE2__)
        if (s.size() - pos >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + pos));
            // Signed compare: bytes of 0x80 and above are negative, so below the space too.
            __m128i stop = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
            stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
            stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
            stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
            const int mask = _mm_movemask_epi8(stop);
            if (mask == 0) {
                d += 16;
                pos += 16;
                continue;
            }
            const auto run = static_cast<size_t>(__builtin_ctz(mask));
            d += run;
            pos += run;
            d = put_escaped(d, s, pos);
            continue;
        }
#endif
        if (plain(static_cast<unsigned char>(s[pos]))) {
            *d++ = s[pos++];
        } else {
            d = put_escaped(d, s, pos);
        }
    }
    d = out.room(d, 1);
    *d++ = '"';
    out.move_to(d);
}

}  // namespace

std::string answer_json(const Value& value) {
    if (!value.is_text() && (!value.is_map() || value.as_map().empty())) return runtime::json::dumps(value);
    std::string out;
    if (value.is_text()) {
        Cursor cursor(out, value.as_text().size() + value.as_text().size() / 8);
        put_text(cursor, value.as_text());
        cursor.finish();
        return out;
    }
    // A map, as the writer lays it out on one line; values other than texts are the writer's.
    const runtime::Map& entries = value.as_map();
    size_t expected = 0;
    for (const auto& [key, item] : entries) expected += key.size() + 8 + (item.is_text() ? item.as_text().size() : 16);
    Cursor cursor(out, expected + expected / 8);
    cursor.put("{");
    bool first = true;
    for (const auto& [key, item] : entries) {
        if (!first) cursor.put(", ");
        first = false;
        put_text(cursor, key);
        cursor.put(": ");
        if (item.is_text()) put_text(cursor, item.as_text());
        else cursor.put(runtime::json::dumps(item));
    }
    cursor.put("}");
    cursor.finish();
    return out;
}

}  // namespace korvex::log::commands
