// The runtime's text forms of plain data: `str` and `repr`.
#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "runtime/text/format.hpp"
#include "runtime/text/utf8.hpp"
#include "runtime/value/value.hpp"
#include "runtime/value/value_text.hpp"

namespace runtime {

namespace {

// What the runtime prints literally inside a quoted text: everything but control, format,
// separator (except the plain space), private-use, surrogate and unassigned characters.
bool printable(char32_t cp) noexcept {
    // Covers ASCII up to '~', including the plain space that the category test below would refuse.
    // DEL (0x7F) is left to that test, which finds it a control character.
    if (cp < 0x7F) return cp >= 0x20;
    switch (u_charType(static_cast<UChar32>(cp))) {
        case U_CONTROL_CHAR: case U_FORMAT_CHAR: case U_SURROGATE: case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED: case U_SPACE_SEPARATOR: case U_LINE_SEPARATOR: case U_PARAGRAPH_SEPARATOR:
            return false;
        default:
            return true;
    }
}

void append_hex_escape(std::string& out, char32_t cp) {
    char buf[12];
    if (cp <= 0xFF) std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
    else if (cp <= 0xFFFF) std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
    else std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
    out += buf;
}

// Shows containers already being printed as [...] / {...}, as the runtime does for cycles.
class Printer {
public:
    // Appends the form of `v` to `out`. `quoted` selects repr over str and matters only for texts
    // and dates; list and map pass true for their members, so str of a list still quotes the texts
    // in it.
    void value(std::string& out, const Value& v, bool quoted) {
        switch (v.kind()) {
            case Value::Kind::Text:
                if (quoted) append_text_repr(out, v.as_text());
                else out += v.as_text();
                return;
            case Value::Kind::List: return list(out, v);
            case Value::Kind::Map: return map(out, v);
            case Value::Kind::Date:
                if (quoted) out += date_repr(v.as_date());
                else out += date_text(v.as_date());
                return;
            case Value::Kind::DateTime:
                if (quoted) out += datetime_repr(v.as_datetime());
                else out += datetime_text(v.as_datetime());
                return;
            // Only null, bool, int and float get here. The other kinds must be handled above,
            // since scalar_text hands them to str, which would come back to this method.
            default: out += scalar_text(v);
        }
    }

private:
    // `open_` holds the containers on the path from the root to the current one, not all those
    // seen. A list that appears twice side by side is therefore printed in full both times, and
    // only one inside itself is cut short.
    bool enter(const void* container) {
        for (auto* open : open_)
            if (open == container) return false;
        open_.push_back(container);
        return true;
    }

    void list(std::string& out, const Value& v) {
        const List& items = v.as_list();
        if (!enter(&items)) {
            out += "[...]";
            return;
        }
        out += '[';
        for (size_t i = 0; i < items.size(); ++i) {
            if (i) out += ", ";
            value(out, items[i], true);
        }
        out += ']';
        // Leaving must undo `enter`, or a later sibling sharing this list would show as [...].
        open_.pop_back();
    }

    void map(std::string& out, const Value& v) {
        const Map& entries = v.as_map();
        if (!enter(&entries)) {
            out += "{...}";
            return;
        }
        out += '{';
        bool first = true;
        for (const auto& [key, item] : entries) {
            if (!first) out += ", ";
            first = false;
            append_text_repr(out, key);
            out += ": ";
            value(out, item, true);
        }
        out += '}';
        open_.pop_back();
    }

    std::vector<const void*> open_;
};

// Pads to two digits but does not cut: 7 gives "07" and 123 gives "123", as float exponents need.
std::string two(int32_t n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d", n);
    return buf;
}

}  // namespace

std::string float_repr(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    // Shortest round-trip digits, then the runtime's layout: positional for exponents in
    // [-4, 16), otherwise d.ddde+XX with at least two exponent digits.
    char buf[64];
    // Scientific form without a precision gives the fewest digits that read back as the same
    // double, for example "1.2345e+03" for 1234.5.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    (void)ec;
    std::string_view sci(buf, static_cast<size_t>(end - buf));
    bool negative = sci.front() == '-';
    if (negative) sci.remove_prefix(1);
    size_t e = sci.find('e');
    std::string digits;
    // Collects the bare digits, "12345" for 1234.5, so that the point can be placed anew below.
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
    int point = exponent + 1;  // digits before the decimal point

    std::string out = negative ? "-" : "";
    // `point` is the exponent plus one, so this admits exponents -4 to 15: 0.0001 stays
    // positional, while 0.00001 becomes 1e-05 and 10000000000000000.0 becomes 1e+16.
    if (point > -4 && point <= 16) {
        if (point <= 0) {
            out += "0.";
            // Zeros fill the gap after the point: 0.0001 has the digit "1" and `point` -3, giving
            // "0." + "000" + "1".
            out.append(static_cast<size_t>(-point), '0');
            out += digits;
        } else if (static_cast<size_t>(point) >= digits.size()) {
            out += digits;
            // Whole numbers are filled up with zeros and get ".0" to show they are floats: 100.0
            // has the digit "1" and `point` 3, giving "1" + "00" + ".0".
            out.append(static_cast<size_t>(point) - digits.size(), '0');
            out += ".0";
        } else {
            // The point falls inside the digits: for 1234.5 `point` is 4, giving "1234" + "." +
            // "5".
            out += digits.substr(0, static_cast<size_t>(point));
            out += '.';
            out += digits.substr(static_cast<size_t>(point));
        }
        return out;
    }
    out += digits.substr(0, 1);
    // A single digit gets no point, so the result is 1e+16 and not 1.e+16.
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += exponent < 0 ? "e-" : "e+";
    out += two(std::abs(exponent));
    return out;
}

void append_text_repr(std::string& out, std::string_view s) {
    // Single quotes unless the text holds a single quote and no double quote.
    bool has_single = s.find('\'') != std::string_view::npos;
    char quote = has_single && s.find('"') == std::string_view::npos ? '"' : '\'';
    out += quote;
    size_t pos = 0;
    while (pos < s.size()) {
        // Remembers where the character starts, as decoding moves `pos`; both the byte escape and
        // the literal copy need the start.
        size_t at = pos;
        auto cp = text::decode_next(s, pos);
        if (!cp) {
            // A byte that is not UTF-8 shows as the runtime shows an escaped surrogate.
            append_hex_escape(out, 0xDC00 + static_cast<unsigned char>(s[at]));
            continue;
        }
        // The `continue` statements go on with the outer loop, so a character escaped here skips
        // the quote and printable tests.
        switch (*cp) {
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            default: break;
        }
        // Happens only when the text holds both kinds of quote: single quotes then enclose it and
        // the inner ones are escaped. With single quotes alone, the enclosing quote is a double
        // one that the text does not contain.
        if (*cp == static_cast<char32_t>(quote)) {
            out += '\\';
            out += quote;
        } else if (printable(*cp)) {
            out.append(s.substr(at, pos - at));
        } else {
            append_hex_escape(out, *cp);
        }
    }
    out += quote;
}

std::string text_repr(std::string_view s) {
    std::string out;
    append_text_repr(out, s);
    return out;
}

std::string scalar_text(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: return "None";
        case Value::Kind::Bool: return v.as_bool() ? "True" : "False";
        case Value::Kind::Int: return std::to_string(v.as_int());
        case Value::Kind::Float: return float_repr(v.as_float());
        // Texts, dates, lists and maps take the general path, so this accepts a Value of any kind.
        default: return str(v);
    }
}

std::string date_text(const Date& d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
    return buf;
}

// Writes the sign apart and splits the absolute value, since division would otherwise give
// negative parts. -19800 gives "-05:30". Seconds follow only when they are not zero.
std::string utc_offset_text(int32_t seconds) {
    std::string out = seconds < 0 ? "-" : "+";
    int32_t a = std::abs(seconds);
    out += two(a / 3600) + ":" + two(a / 60 % 60);
    if (a % 60) out += ":" + two(a % 60);
    return out;
}

namespace {
std::string datetime_with_separator(const DateTime& d, char separator) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", d.year, d.month, d.day, separator, d.hour, d.minute,
                  d.second);
    std::string out = buf;
    // Microseconds are left out when zero and otherwise padded to six digits, so 500 shows as
    // ".000500" and not as ".500".
    if (d.microsecond) {
        std::snprintf(buf, sizeof buf, ".%06d", d.microsecond);
        out += buf;
    }
    if (d.utc_offset) out += utc_offset_text(*d.utc_offset);
    return out;
}
}  // namespace

std::string datetime_text(const DateTime& d) { return datetime_with_separator(d, ' '); }
std::string datetime_isoformat(const DateTime& d) { return datetime_with_separator(d, 'T'); }

std::string date_repr(const Date& d) { return text::format("datetime.date({}, {}, {})", d.year, d.month, d.day); }

std::string datetime_repr(const DateTime& d) {
    std::string out = text::format("datetime.datetime({}, {}, {}, {}, {}", d.year, d.month, d.day, d.hour, d.minute);
    // The arguments are positional, so a zero second must be written when microseconds follow:
    // 12:30:00 ends in "12, 30", but with 7 microseconds it ends in "12, 30, 0, 7".
    if (d.microsecond) out += text::format(", {}, {}", d.second, d.microsecond);
    else if (d.second) out += text::format(", {}", d.second);
    if (d.utc_offset) {
        int32_t off = *d.utc_offset;
        if (off == 0) {
            out += ", tzinfo=datetime.timezone.utc";
        } else {
            // A negative timedelta shows as whole negative days plus positive seconds.
            int32_t days = off < 0 ? -1 : 0;
            // For -19800 seconds `days` is -1 and this gives -19800 + 86400 = 66600.
            int32_t seconds = off - days * 86400;
            out += days ? text::format(", tzinfo=datetime.timezone(datetime.timedelta(days={}, seconds={}))", days,
                                       seconds)
                        : text::format(", tzinfo=datetime.timezone(datetime.timedelta(seconds={}))", seconds);
        }
    }
    return out + ")";
}

std::string str(const Value& v) {
    std::string out;
    // Each call has its own Printer, so the record of open containers starts empty. A text at the
    // top level comes out unquoted and unescaped.
    Printer().value(out, v, false);
    return out;
}

std::string repr(const Value& v) {
    std::string out;
    Printer().value(out, v, true);
    return out;
}

}  // namespace runtime
