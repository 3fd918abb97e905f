// JSON string literals, a block of bytes at a time: most of an answer's time when it carries a
// log page.
#include "runtime/json/json_string.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "runtime/text/cpu.hpp"
#include "runtime/text/utf8.hpp"

namespace runtime::json {

namespace {

// Room kept ahead at each step of the loops below: the widest step's stores (a 64-byte block, an
// escape, and the block's rest again after it), or a block plus the longest escape.
constexpr size_t kAhead = 160;

// Output cursor over a string sized ahead: room is checked once per step, not per byte. The
// hot loop keeps its position in locals (a store through a char pointer may alias any member).
// The string's bytes from the cursor on are room; it grows (never shrinks) when that is short.
class Cursor {
public:
    Cursor(std::string& out, size_t at, size_t expected) : out_(out) {
        if (out_.size() - at < expected + kAhead) grow(at, expected + kAhead);
        at_ = out_.data() + at;
    }
    char* at() const { return at_; }
    void move_to(char* at) { at_ = at; }
    char* limit() const { return out_.data() + out_.size(); }
    // Room for `n` bytes from `at`; returns where `at` is now.
    char* room(char* at, size_t n) {
        if (static_cast<size_t>(limit() - at) >= n) return at;
        const size_t used = static_cast<size_t>(at - out_.data());
        grow(used, n);
        return out_.data() + used;
    }
    void put(std::string_view s) {
        at_ = room(at_, s.size());
        std::memcpy(at_, s.data(), s.size());
        at_ += s.size();
    }
    // The bytes written so far, from the start of the string.
    size_t used() const { return static_cast<size_t>(at_ - out_.data()); }

private:
    void grow(size_t used, size_t n) { grow_room(out_, used, n); }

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
// bytes): where the writing ended and the position after it. (Returned, not passed by
// reference: the scan loop then keeps its position in a register.)
struct Escaped {
    char* end;
    size_t next;
};
// In the ASCII form every non-ASCII character and DEL is escaped too; otherwise they are written
// as they stand (a byte that is not UTF-8 as U+FFFD).
template <bool kAscii>
Escaped put_escaped(char* d, std::string_view s, size_t pos) {
    const auto c = static_cast<unsigned char>(s[pos]);
    if (c < 0x80) {
        char short_form = 0;
        switch (c) {
            case '"': short_form = '"'; break;
            case '\\': short_form = '\\'; break;
            case '\n': short_form = 'n'; break;
            case '\r': short_form = 'r'; break;
            case '\t': short_form = 't'; break;
            case '\b': short_form = 'b'; break;
            case '\f': short_form = 'f'; break;
            default:
                if (!kAscii && c == 0x7F) {
                    *d = static_cast<char>(c);
                    return {d + 1, pos + 1};
                }
                return {put_u_escape(d, c), pos + 1};  // the other controls (and DEL)
        }
        d[0] = '\\';
        d[1] = short_form;
        return {d + 2, pos + 1};
    }
    const size_t at = pos;
    char32_t cp = text::decode_next(s, pos).value_or(0xFFFD);
    if constexpr (!kAscii) {
        if (cp == 0xFFFD) {
            std::memcpy(d, "\xEF\xBF\xBD", 3);
            return {d + 3, pos};
        }
        std::memcpy(d, s.data() + at, pos - at);
        return {d + (pos - at), pos};
    }
    if (cp < 0x10000) return {put_u_escape(d, static_cast<unsigned>(cp)), pos};
    cp -= 0x10000;
    d = put_u_escape(d, 0xD800 + static_cast<unsigned>(cp >> 10));
    return {put_u_escape(d, 0xDC00 + static_cast<unsigned>(cp & 0x3FF)), pos};
}

bool plain(unsigned char b) { return b >= 0x20 && b < 0x7F && b != '"' && b != '\\'; }

// The two-character escapes, by byte (0: none).
constexpr auto kShortForms = [] {
    std::array<char, 256> forms{};
    forms['"'] = '"';
    forms['\\'] = '\\';
    forms['\n'] = 'n';
    forms['\r'] = 'r';
    forms['\t'] = 't';
    forms['\b'] = 'b';
    forms['\f'] = 'f';
    return forms;
}();

char* make_room(Cursor& out, char* d, char*& limit, std::string_view s, size_t pos) {
    if (static_cast<size_t>(limit - d) >= kAhead) return d;
    d = out.room(d, kAhead + (s.size() - pos) + (s.size() - pos) / 8);
    limit = out.limit();
    return d;
}

// The special byte `run` bytes after `pos`, escaped at `d + run`; the common two-character
// escapes (a log page's line feeds) without a call.
template <bool kAscii>
inline __attribute__((always_inline)) void put_special(char*& d, size_t& pos, size_t run, std::string_view s) {
    d += run;
    pos += run;
    const auto c = static_cast<unsigned char>(s[pos]);
    if (kShortForms[c] != 0) {
        d[0] = '\\';
        d[1] = kShortForms[c];
        d += 2;
        pos += 1;
        return;
    }
    const Escaped escaped = put_escaped<kAscii>(d, s, pos);
    d = escaped.end;
    pos = escaped.next;
}

// The loops store a whole block at each step whatever it holds; the position then moves past
// its plain bytes only, and an escape is written over the rest.
// One step after a block of `width` bytes was stored at `d`: `special` marks its bytes that are
// not plain.
template <bool kAscii>
inline __attribute__((always_inline)) void take_block(char*& d, size_t& pos, uint64_t special, size_t width,
                                                      std::string_view s) {
    if (special == 0) {
        d += width;
        pos += width;
        return;
    }
    put_special<kAscii>(d, pos, static_cast<size_t>(__builtin_ctzll(special)), s);
}

#if defined(__x86_64__)
// The bytes of `v` that are not plain, as a bit mask.
__attribute__((target("avx2"))) inline uint32_t special_mask_avx2(__m256i v) {
    // Controls, DEL and non-ASCII: one more than them is below 0x21 as a signed byte.
    __m256i special = _mm256_cmpgt_epi8(_mm256_set1_epi8(0x21), _mm256_add_epi8(v, _mm256_set1_epi8(1)));
    special = _mm256_or_si256(special, _mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')));
    special = _mm256_or_si256(special, _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\')));
    return static_cast<uint32_t>(_mm256_movemask_epi8(special));
}

// Stores the 64 bytes at `p` to `d`; returns the mask of those that are not plain.
__attribute__((target("avx2"), always_inline)) inline uint64_t store_block64_avx2(char* d, const char* p) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), low);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 32), high);
    return special_mask_avx2(low) | uint64_t{special_mask_avx2(high)} << 32;
}

// 64 bytes a step while they last, then 32. Returns where writing stopped; `pos` is left where
// fewer than 32 bytes remain.
template <bool kAscii>
__attribute__((target("avx2"))) char* put_blocks_avx2(Cursor& out, char* d, char*& limit, std::string_view s,
                                                      size_t& pos_io) {
    size_t pos = pos_io;
    // A block with at most one special byte, and that one with a two-character escape (a log
    // line's feed), takes one step without a branch on where that byte is: the block is stored,
    // the escape written over its special byte (or past the block when there is none), and the
    // block's rest stored again after the escape. The rest's load reads up to 129 bytes ahead.
    while (s.size() - pos >= 129) {
        d = make_room(out, d, limit, s, pos);
        const uint64_t special = store_block64_avx2(d, s.data() + pos);
        const size_t at = special != 0 ? static_cast<size_t>(__builtin_ctzll(special)) : 64;
        const char form = kShortForms[static_cast<unsigned char>(s[pos + at])];
        if ((special & (special - 1)) != 0 || (special != 0 && form == 0)) {
            put_special<kAscii>(d, pos, at, s);
            continue;
        }
        d[at] = '\\';
        d[at + 1] = form;
        const char* rest = s.data() + pos + at + 1;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + at + 2),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rest)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + at + 34),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rest + 32)));
        d += 64 + (special != 0);
        pos += 64;
    }
    while (s.size() - pos >= 64) {
        d = make_room(out, d, limit, s, pos);
        take_block<kAscii>(d, pos, store_block64_avx2(d, s.data() + pos), 64, s);
    }
    while (s.size() - pos >= 32) {
        d = make_room(out, d, limit, s, pos);
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.data() + pos));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), v);
        take_block<kAscii>(d, pos, special_mask_avx2(v), 32, s);
    }
    pos_io = pos;
    return d;
}
#endif

template <bool kAscii>
void put_text(Cursor& out, std::string_view s) {
    char* d = out.room(out.at(), kAhead);
    char* limit = out.limit();
    *d++ = '"';
    size_t pos = 0;
#if defined(__x86_64__)
    if (text::has_avx2()) d = put_blocks_avx2<kAscii>(out, d, limit, s, pos);
#endif
    while (pos < s.size()) {
        d = make_room(out, d, limit, s, pos);
#if defined(__SSE2__)
        if (s.size() - pos >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + pos));
            // Controls, DEL and non-ASCII: one more than them is below 0x21 as a signed byte.
            __m128i special = _mm_cmplt_epi8(_mm_add_epi8(v, _mm_set1_epi8(1)), _mm_set1_epi8(0x21));
            special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
            special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
            take_block<kAscii>(d, pos, static_cast<uint32_t>(_mm_movemask_epi8(special)), 16, s);
            continue;
        }
#endif
        if (plain(static_cast<unsigned char>(s[pos]))) {
            *d++ = s[pos++];
        } else {
            put_special<kAscii>(d, pos, 0, s);
        }
    }
    d = out.room(d, 1);
    *d++ = '"';
    out.move_to(d);
}

}  // namespace

void grow_room(std::string& out, size_t used, size_t n) {
    const size_t want = used + n;
    if (want <= out.size()) return;
    if (want > out.capacity()) out.reserve(std::max(want, 2 * out.capacity()));
    // Steps of a size that stays in cache between the zeroing and the writing over it.
    constexpr size_t kStep = size_t{256} << 10;
    out.resize(std::min(std::max(want, out.size() + kStep), out.capacity()));
}

void append_json_string(std::string& out, std::string_view s, bool ensure_ascii) {
    size_t used = out.size();
    // Room for this literal alone: the string is cut back right after, and a string with spare
    // capacity would otherwise have all of it written over at each call.
    out.resize(used + s.size() + s.size() / 8 + kAhead);
    put_json_string(out, used, s, ensure_ascii);
    out.resize(used);
}

void put_json_string(std::string& out, size_t& used, std::string_view s, bool ensure_ascii) {
    Cursor cursor(out, used, s.size() + s.size() / 8);
    if (ensure_ascii) put_text<true>(cursor, s);
    else put_text<false>(cursor, s);
    used = cursor.used();
}

}  // namespace runtime::json
