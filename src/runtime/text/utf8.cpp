/*
 * Validates, decodes and encodes UTF-8 held in byte strings. find_invalid_utf8 jumps over ASCII in
 * blocks and hands what remains to decode_next, whose checks decide what is valid. When check_utf8
 * gets an offset back, describe_failure walks the same sequence again to learn how far the bad
 * part reaches and why, and that becomes the DecodeError. append_utf8 goes the other way, from
 * code point to bytes. No state is kept between calls.
 */
#include "runtime/text/utf8.hpp"

#include <cstdint>
#include <cstdio>
#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "runtime/error.hpp"
#include "runtime/text/cpu.hpp"
#include "runtime/text/format.hpp"

namespace runtime::text {

namespace {
// Length of the sequence a lead byte starts, 0 when it cannot start one.
int sequence_length(unsigned char lead) noexcept {
    if (lead < 0x80) return 1;
    // C0 and C1 are left out because two-byte forms under them could hold just values below 0x80,
    // which one byte already covers.
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// The valid range of the second byte, which is where overlongs, surrogates and values past
// U+10FFFF show.
bool second_byte_ok(unsigned char lead, unsigned char b) noexcept {
    switch (lead) {
        // With E0, a second byte below A0 would spell a value under U+0800. With ED, A0 and up
        // would give the surrogates from U+D800. With F0, below 90 stays under U+10000, and with
        // F4, 90 would already be U+110000.
        case 0xE0: return b >= 0xA0 && b <= 0xBF;
        case 0xED: return b >= 0x80 && b <= 0x9F;
        case 0xF0: return b >= 0x90 && b <= 0xBF;
        case 0xF4: return b >= 0x80 && b <= 0x8F;
        default: return b >= 0x80 && b <= 0xBF;
    }
}

// How many bytes of a bad sequence the runtime's decoder names, and why.
struct Failure {
    // One past the last byte to name, counted from the start of the string and not from the bad
    // byte.
    size_t end;
    const char* reason;
};
// Expects `pos` to be an offset that find_invalid_utf8 reported. The bytes are tried in order and
// the first that breaks a rule ends the range, so E2 82 41 at 0 gives end 2, leaving the 41 out.
Failure describe_failure(std::string_view s, size_t pos) noexcept {
    auto lead = static_cast<unsigned char>(s[pos]);
    int len = sequence_length(lead);
    if (len == 0) return {pos + 1, "invalid start byte"};
    size_t i = pos + 1;
    for (int k = 1; k < len; ++k, ++i) {
        if (i >= s.size()) return {s.size(), "unexpected end of data"};
        auto b = static_cast<unsigned char>(s[i]);
        bool ok = k == 1 ? second_byte_ok(lead, b) : (b >= 0x80 && b <= 0xBF);
        if (!ok) return {i, "invalid continuation byte"};
    }
    return {i, "invalid continuation byte"};
}
}  // namespace

std::optional<char32_t> decode_next(std::string_view s, size_t& pos) noexcept {
    // `pos` must be below the size, as the lead byte is read unchecked.
    auto lead = static_cast<unsigned char>(s[pos]);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    int len = sequence_length(lead);
    // The length test has to come before the second byte is read, since a lead byte may be the
    // last one in the string.
    if (len == 0 || pos + static_cast<size_t>(len) > s.size() ||
        !second_byte_ok(lead, static_cast<unsigned char>(s[pos + 1]))) {
        ++pos;
        return std::nullopt;
    }
    // Keeps the payload bits of the lead byte: five for length 2, four for 3, three for 4. For E2
    // 82 AC the value goes 0x2, then 0x82, then 0x20AC.
    char32_t cp = lead & (0xFF >> (len + 1));
    for (int k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(s[pos + static_cast<size_t>(k)]);
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return std::nullopt;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    pos += static_cast<size_t>(len);
    return cp;
}

namespace {

#if defined(__x86_64__)
// Where the ASCII run from `pos` ends, 128 bytes a step; stops where fewer than 128 remain.
__attribute__((target("avx2"))) size_t skip_ascii_avx2(std::string_view s, size_t pos) noexcept {
    while (pos + 128 <= s.size()) {
        const auto* p = reinterpret_cast<const __m256i*>(s.data() + pos);
        // A byte outside ASCII has its top bit set, and OR keeps that bit, so one test covers all
        // four vectors. On a hit `pos` stays at the start of the block, and the narrower loops of
        // the caller find the place.
        const __m256i any = _mm256_or_si256(_mm256_or_si256(_mm256_loadu_si256(p), _mm256_loadu_si256(p + 1)),
                                            _mm256_or_si256(_mm256_loadu_si256(p + 2), _mm256_loadu_si256(p + 3)));
        if (_mm256_movemask_epi8(any) != 0) break;
        pos += 128;
    }
    return pos;
}
#endif

}  // namespace

std::optional<size_t> find_invalid_utf8(std::string_view s) noexcept {
    size_t pos = 0;
    while (pos < s.size()) {
        // ASCII runs dominate real files; skip them 128 (with AVX2), 32, then eight bytes at a time.
#if defined(__x86_64__)
        if (has_avx2()) pos = skip_ascii_avx2(s, pos);
#endif
#if defined(__SSE2__)
        while (pos + 32 <= s.size()) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + pos));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + pos + 16));
            if (_mm_movemask_epi8(_mm_or_si128(a, b)) != 0) break;
            pos += 32;
        }
#endif
        while (pos + 8 <= s.size()) {
            uint64_t word;
            __builtin_memcpy(&word, s.data() + pos, 8);
            if (word & 0x8080808080808080ULL) break;
            pos += 8;
        }
        // The block loops can land exactly on the end, where reading s[pos] would be out of range.
        if (pos >= s.size()) break;
        // The few ASCII bytes after the last whole word (a short line's end) without a decode.
        if (static_cast<unsigned char>(s[pos]) < 0x80) {
            ++pos;
            continue;
        }
        // decode_next moves `pos` even when it fails, so the offset to report is saved first.
        size_t at = pos;
        if (!decode_next(s, pos)) return at;
    }
    return std::nullopt;
}

void check_utf8(std::string_view s, size_t offset) {
    auto bad = find_invalid_utf8(s);
    if (!bad) return;
    auto failure = describe_failure(s, *bad);
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(s[*bad]));
    // A range is named for two or more bytes cut off by the end of input. E2 82 at offset 10 reads
    // "position 10-11", while a lone E2 takes the single-byte form below.
    if (failure.end - *bad > 1 && std::string_view(failure.reason) == "unexpected end of data")
        throw DecodeError(format("'utf-8' codec can't decode bytes in position {}-{}: {}", offset + *bad,
                                 offset + failure.end - 1, failure.reason));
    throw DecodeError(
        format("'utf-8' codec can't decode byte {} in position {}: {}", hex, offset + *bad, failure.reason));
}

void append_utf8(std::string& out, char32_t cp) {
    // Each limit is the first value that no longer fits the shorter form: 7, 11 and 16 payload
    // bits. U+20AC takes the third branch and gives E2 82 AC.
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace runtime::text
