// Value to JSON text, laid out as the runtime's json.dumps lays it out.
#include <cmath>
#include <cstdio>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "runtime/error.hpp"
#include "runtime/json/ascii_string.hpp"
#include "runtime/json/json.hpp"
#include "runtime/text/format.hpp"
#include "runtime/text/utf8.hpp"
#include "runtime/value/value_text.hpp"

namespace runtime::json {

namespace {

void append_u_escape(std::string& out, unsigned unit) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

bool plain(unsigned char b) { return b >= 0x20 && b < 0x7F && b != '"' && b != '\\'; }

// Where the run of bytes from `pos` that need no escape ends: sixteen bytes a step.
size_t plain_run_end(std::string_view s, size_t pos) {
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i del = _mm_set1_epi8(0x7F);
    while (pos + 16 <= s.size()) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + pos));
        // Signed compare: bytes of 0x80 and above are negative, so below the space too.
        __m128i stop = _mm_cmplt_epi8(v, space);
        stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, quote));
        stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, backslash));
        stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, del));
        if (const int mask = _mm_movemask_epi8(stop)) return pos + static_cast<size_t>(__builtin_ctz(mask));
        pos += 16;
    }
#endif
    while (pos < s.size() && plain(static_cast<unsigned char>(s[pos]))) ++pos;
    return pos;
}

// `s` as a JSON string that keeps non-ASCII characters as they are (ensure_ascii off).
void append_utf8_string(std::string& out, std::string_view s) {
    out.reserve(out.size() + s.size() + 2);  // the common case: nothing to escape
    out += '"';
    size_t pos = 0;
    while (pos < s.size()) {
        // Runs of printable ASCII need no escape: copied at once (log text is mostly that).
        size_t run = plain_run_end(s, pos);
        if (run > pos) {
            out.append(s.data() + pos, run - pos);
            pos = run;
            continue;
        }
        size_t at = pos;
        auto c = static_cast<unsigned char>(s[pos]);
        if (c < 0x80) {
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
                    if (c < 0x20) append_u_escape(out, c);
                    else out += static_cast<char>(c);  // DEL stays as it is
            }
            continue;
        }
        // Bytes that are not UTF-8 are written as U+FFFD so the output stays valid.
        char32_t cp = text::decode_next(s, pos).value_or(0xFFFD);
        if (cp == 0xFFFD) text::append_utf8(out, cp);
        else out.append(s.substr(at, pos - at));
    }
    out += '"';
}

void append_string(std::string& out, std::string_view s, bool ensure_ascii) {
    if (ensure_ascii) append_ascii_string(out, s);
    else append_utf8_string(out, s);
}

class Writer {
public:
    explicit Writer(const DumpOptions& options) : options_(options) {}

    void value(std::string& out, const Value& v, int level) {
        switch (v.kind()) {
            case Value::Kind::Null: out += "null"; return;
            case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
            case Value::Kind::Int: out += std::to_string(v.as_int()); return;
            case Value::Kind::Float: {
                double d = v.as_float();
                out += std::isfinite(d) ? float_repr(d) : "null";
                return;
            }
            case Value::Kind::Text: append_string(out, v.as_text(), options_.ensure_ascii); return;
            case Value::Kind::Date:
            case Value::Kind::DateTime:
                if (!options_.text_form)
                    throw TypeError(text::format("Object of type {} is not JSON serializable", type_name(v)));
                append_string(out, str(v), options_.ensure_ascii);
                return;
            case Value::Kind::List: return list(out, v, level);
            case Value::Kind::Map: return map(out, v, level);
        }
    }

private:
    void enter(const void* container) {
        for (auto* open : open_)
            if (open == container) throw ValueError("Circular reference detected");
        open_.push_back(container);
    }

    // Between items: ", " (or "," when compact) on one line, or "," and a new line at the next level when indenting.
    void separator(std::string& out, bool first, int level) {
        if (options_.indent < 0) {
            if (!first) out += options_.compact ? "," : ", ";
            return;
        }
        if (!first) out += ',';
        newline(out, level);
    }
    void newline(std::string& out, int level) {
        out += '\n';
        out.append(static_cast<size_t>(options_.indent) * static_cast<size_t>(level), ' ');
    }

    void list(std::string& out, const Value& v, int level) {
        const List& items = v.as_list();
        if (items.empty()) {
            out += "[]";
            return;
        }
        enter(&items);
        out += '[';
        for (size_t i = 0; i < items.size(); ++i) {
            separator(out, i == 0, level + 1);
            value(out, items[i], level + 1);
        }
        if (options_.indent >= 0) newline(out, level);
        out += ']';
        open_.pop_back();
    }

    void map(std::string& out, const Value& v, int level) {
        const Map& entries = v.as_map();
        if (entries.empty()) {
            out += "{}";
            return;
        }
        enter(&entries);
        out += '{';
        bool first = true;
        for (const auto& [key, item] : entries) {
            separator(out, first, level + 1);
            first = false;
            append_string(out, key, options_.ensure_ascii);
            out += options_.compact && options_.indent < 0 ? ":" : ": ";
            value(out, item, level + 1);
        }
        if (options_.indent >= 0) newline(out, level);
        out += '}';
        open_.pop_back();
    }

    const DumpOptions& options_;
    std::vector<const void*> open_;
};

}  // namespace

std::string dumps(const Value& value, const DumpOptions& options) {
    std::string out;
    Writer(options).value(out, value, 0);
    return out;
}

}  // namespace runtime::json
