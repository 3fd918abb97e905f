/*
 * Checks the text helpers that other code builds on: UTF-8 validation, cutting at character
 * boundaries, stripping blanks and changing case. Most tests walk a table of inputs and expected
 * results. Positions and cuts are counted in bytes, not characters.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/error.hpp"
#include "runtime/text/case.hpp"
#include "runtime/text/utf8.hpp"
#include "runtime/text/whitespace.hpp"

namespace text = runtime::text;

TEST(Utf8, StrictValidationNamesTheFirstBadByte) {
    struct Case {
        std::string in;
        const char* message;  // empty: valid
    };
    // The position is that of the lead byte even when a later byte is at fault: 0xed 0xa0 would
    // start a surrogate and 0xf4 0x90 a code point above U+10FFFF, and both are reported at 0. A
    // character cut off by the end of the text is reported as a range, 1-2 for "x" and two bytes.
    for (const auto& [in, message] : std::vector<Case>{
             {"plain ascii, long enough to take the fast path", ""},
             {"é😀\u2028", ""},
             {"ab\xff", "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte"},
             {"\xc0\xaf", "'utf-8' codec can't decode byte 0xc0 in position 0: invalid start byte"},  // overlong
             {"\xed\xa0\x80", "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte"},
             {"\xf4\x90\x80\x80", "'utf-8' codec can't decode byte 0xf4 in position 0: invalid continuation byte"},
             {"x\xe2\x82", "'utf-8' codec can't decode bytes in position 1-2: unexpected end of data"},
             {"\xe9t\xe9", "'utf-8' codec can't decode byte 0xe9 in position 0: invalid continuation byte"},
         }) {
        SCOPED_TRACE(message);
        EXPECT_EQ(text::is_valid_utf8(in), !*message);
        if (!*message) continue;
        try {
            text::check_utf8(in);
            // Reached only when check_utf8 accepts a bad text, which would otherwise pass
            // unnoticed.
            ADD_FAILURE();
        } catch (const runtime::DecodeError& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
}

TEST(Utf8, LongAsciiRunsFindTheBadByteWhereverItIs) {
    // The scan skips ASCII a block at a time: a character or a bad byte at any place of the
    // blocks, or in the bytes after the last whole one.
    const std::string ascii(300, 'a');
    for (size_t at = 0; at < ascii.size(); ++at) {
        SCOPED_TRACE(at);
        // The bad byte is inserted, not swapped in, so exactly `at` good bytes stand before it and
        // the answer must be `at`.
        EXPECT_EQ(text::find_invalid_utf8(ascii.substr(0, at) + "\xff" + ascii.substr(at)), std::optional<size_t>(at));
        EXPECT_EQ(text::find_invalid_utf8(ascii.substr(0, at) + "\xc3\xa9" + ascii.substr(at)), std::nullopt);
        // Here the text ends inside a character, and the answer is where that character starts,
        // not where the text ends.
        EXPECT_EQ(text::find_invalid_utf8(ascii.substr(0, at) + "\xe2\x82"), std::optional<size_t>(at));
    }
}

TEST(Utf8, ACutEndsBeforeTheCharacterItWouldSplit) {
    const std::string s = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // a, e-acute, euro, an emoji
    // Each pair is the wanted cut and the one given. The euro sign fills bytes 3 to 5, so cuts at
    // 4 and 5 fall back to 3, while 6 stands. A cut past the end, 99, becomes the length, 10.
    const std::vector<std::pair<size_t, size_t>> cuts = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 3},
                                                         {6, 6}, {7, 6}, {8, 6}, {9, 6}, {10, 10}, {99, 10}};
    for (const auto& [at, want] : cuts) EXPECT_EQ(runtime::text::char_boundary(s, at), want) << at;
}

TEST(Whitespace, StripUsesTheRuntimesWhitespaceSet) {
    struct Case {
        const char* in;
        const char* out;
    };
    // The controls 0x1c to 0x1f count as blanks, and so do the Unicode spaces. Blanks between
    // words stay, and an invalid byte is kept as text, so stripping does not need valid UTF-8.
    for (const auto& [in, out] : std::vector<Case>{
             {" \t\n\r\v\f x y \x1c\x1d\x1e\x1f", "x y"},
             {"\u00a0\u0085\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x\u3000", "x"},
             {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not whitespace
             {"\ufeffx", "\ufeffx"},
             {"   ", ""},
             {" \u3000\t x \u00a0 \u2000", "x"},  // ASCII and other blanks in turn at both ends
             {"x\xff ", "x\xff"}}) {
        SCOPED_TRACE(in);
        EXPECT_EQ(text::strip(in), out);
    }
}

TEST(Case, FullUnicodeMappings) {
    struct Case {
        const char* in;
        const char* lower;
        const char* upper;
    };
    for (const auto& [in, lower, upper] : std::vector<Case>{
             {"MiXeD 123", "mixed 123", "MIXED 123"},
             {"Straße", "straße", "STRASSE"},
             {"ΟΔΟΣ", "οδος", "ΟΔΟΣ"},
             {"İ", "i\u0307", "İ"},
             {"ﬁ", "ﬁ", "FI"}}) {
        SCOPED_TRACE(in);
        EXPECT_EQ(text::lower(in), lower);
        EXPECT_EQ(text::upper(in), upper);
    }
}
