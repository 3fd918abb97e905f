// The writer's strings are escaped a block of bytes at a time; checked here, in both forms,
// against a byte-by-byte escaper with escapes and characters at every place of a block and
// across blocks, and in long plain runs as a log page has them.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "runtime/json/json.hpp"
#include "runtime/text/utf8.hpp"

using runtime::Value;

namespace {

std::string u_escape(unsigned unit) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u%04x", unit);
    return buf;
}

std::string byte_by_byte(std::string_view s, bool ensure_ascii) {
    std::string out = "\"";
    for (size_t pos = 0; pos < s.size();) {
        const auto c = static_cast<unsigned char>(s[pos]);
        if (c >= 0x80) {
            const size_t at = pos;
            char32_t cp = runtime::text::decode_next(s, pos).value_or(0xFFFD);
            if (!ensure_ascii) {
                out += cp == 0xFFFD ? std::string("\xEF\xBF\xBD") : std::string(s.substr(at, pos - at));
            } else if (cp >= 0x10000) {
                cp -= 0x10000;
                out += u_escape(0xD800 + static_cast<unsigned>(cp >> 10)) + u_escape(0xDC00 + static_cast<unsigned>(cp & 0x3FF));
            } else {
                out += u_escape(static_cast<unsigned>(cp));
            }
            continue;
        }
        ++pos;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                const bool escaped = c < 0x20 || (c == 0x7F && ensure_ascii);
                out += escaped ? u_escape(c) : std::string(1, static_cast<char>(c));
        }
    }
    return out + "\"";
}

}  // namespace

TEST(JsonStrings, BlocksWriteWhatAByteByByteEscapeWrites) {
    std::vector<std::string> texts = {
        "",
        "plain",
        "a line\n\"quoted\" back\\slash\ttab\r\b\f\x01\x1f\x7f end",
        "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 bad \xff\xc3 cut \xe2\x82",
        std::string("nul\0inside", 10),
    };
    std::mt19937 rng(16);
    const std::string pieces[] = {"a", "0123456789abcdef", "\n", "\"", "\\", "\x7f", "\xc3\xa9", "\xf0\x9f\x98\x80", "\xff"};
    for (int n = 0; n < 300; ++n) {
        std::string text;
        for (int k = std::uniform_int_distribution<int>(0, 80)(rng); k > 0; --k) text += pieces[rng() % std::size(pieces)];
        texts.push_back(text);
    }
    // Log-like text: long plain runs with one special byte or character at each place of the
    // blocks around it, and lines of many lengths.
    const std::string plain(300, 'x');
    for (const char* special : {"\n", "\"", "\x01", "\x7f", "\xc3\xa9", "\xff"}) {
        for (size_t at = 0; at <= 200; ++at) texts.push_back(plain.substr(0, at) + special + plain.substr(at));
    }
    for (size_t length = 1; length <= 140; ++length) {
        std::string lines;
        while (lines.size() < 600) lines += plain.substr(0, length) + "\n";
        texts.push_back(lines);
    }
    for (const bool ensure_ascii : {true, false}) {
        runtime::json::DumpOptions options;
        options.ensure_ascii = ensure_ascii;
        for (const auto& text : texts) {
            const std::string expected = byte_by_byte(text, ensure_ascii);
            SCOPED_TRACE(expected);
            EXPECT_EQ(runtime::json::dumps(Value(text), options), expected);
            // Inside a map, after other output: the block writer appends to what is there.
            Value page = Value::new_map();
            page["count"] = 7;
            page[text] = text;
            EXPECT_EQ(runtime::json::dumps(page, options), "{\"count\": 7, " + expected + ": " + expected + "}");
        }
    }
}
