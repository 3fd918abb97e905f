// The value normalisers: result ids, times and run times as the model wants them.
#include <cstdio>
#include <cstdlib>

#include <re2/re2.h>

#include "korvex/log/commands/parser/native/yaml_reader.hpp"
#include "runtime/error.hpp"

namespace korvex::log::commands::parser {

using runtime::Value;

Value YamlResultParser::_parse_result_id(const Value& str_) {
    // \p{Nd}: any Unicode decimal digit, as the report writer's ids may carry full-width ones.
    static const RE2 kDigits("(\\p{Nd}{6,})");
    if (!str_.is_text())
        throw runtime::TypeError(std::string("expected string or bytes-like object, got '") +
                                 runtime::type_name(str_) + "'");
    re2::StringPiece run;
    if (RE2::PartialMatch(str_.as_text(), kDigits, &run)) return Value(std::string(run.data(), run.size()));
    return str_;
}

namespace {

std::string isoformat(const runtime::DateTime& t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    std::string out = buf;
    if (t.microsecond != 0) {
        std::snprintf(buf, sizeof buf, ".%06d", t.microsecond);
        out += buf;
    }
    if (t.utc_offset) {
        int off = *t.utc_offset;
        char sign = off < 0 ? '-' : '+';
        off = std::abs(off);
        std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, off % 3600 / 60);
        out += buf;
        if (off % 60 != 0) {
            std::snprintf(buf, sizeof buf, ":%02d", off % 60);
            out += buf;
        }
    }
    return out;
}

// Byte offset of the code point with index `n` in UTF-8 text, or npos when the text is shorter.
size_t code_point_offset(const std::string& s, size_t n) {
    size_t seen = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;  // continuation byte
        if (seen++ == n) return i;
    }
    return std::string::npos;
}

}  // namespace

Value YamlResultParser::_process_datetime(Value dt) {
    if (dt.is_datetime()) return Value(isoformat(dt.as_datetime()));
    std::string* text = dt.text_if();
    if (!text) return Value();
    // "YYYY-MM-DD HH:MM:SS": the blank at index 10 marks the form; only the first blank of the
    // text becomes the ISO separator, whatever the text holds before it.
    size_t eleventh = code_point_offset(*text, 10);
    if (eleventh != std::string::npos && (*text)[eleventh] == ' ') (*text)[text->find(' ')] = 'T';
    return dt;
}

Value YamlResultParser::_process_runtime(const Value& runtime) { return runtime; }

}  // namespace korvex::log::commands::parser
