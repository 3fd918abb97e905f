/*
 * Decides which type a YAML scalar's text stands for and builds the value. For ints and floats, a
 * matches_ function walks the text with a Cursor to accept or reject its form, and a construct_
 * function converts it with underscores removed. resolve_plain picks the candidates by first
 * character and falls back to text, while construct_tagged starts from the tag and raises where
 * the text does not fit. The construct_ functions check little of the form themselves, so callers
 * that need the exact YAML form must match first.
 */
#include "runtime/yaml/resolver.hpp"
#include "runtime/yaml/timestamp.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include "runtime/error.hpp"
#include "runtime/text/format.hpp"
#include "runtime/value/value_text.hpp"

namespace runtime::yaml {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }
bool hex_digit(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reads characters of `s` left to right; each `take_*` consumes on success only.
struct Cursor {
    std::string_view s;
    size_t i = 0;

    bool done() const { return i == s.size(); }
    char peek() const { return i < s.size() ? s[i] : '\0'; }
    bool take(char c) {
        // At the end peek() gives '\0', so without the done() test take('\0') would succeed there
        // and move past the text.
        if (peek() != c || done()) return false;
        ++i;
        return true;
    }
    bool take_sign() { return take('+') || take('-'); }
    // One character matching `ok`, then any number matching `ok` or '_'.
    template <class Ok>
    bool take_run(Ok ok, bool underscores = true) {
        if (done() || !ok(s[i])) return false;
        ++i;
        while (!done() && (ok(s[i]) || (underscores && s[i] == '_'))) ++i;
        return true;
    }
    size_t take_digits(size_t max) {
        size_t n = 0;
        while (n < max && !done() && digit(s[i])) ++i, ++n;
        return n;
    }
    // (?::[0-5]?[0-9])+ : base-60 places after the first.
    bool take_sexagesimal_tail() {
        size_t count = 0;
        // A place takes two digits when the first is 0 to 5 and another follows, else one. In
        // "1:75" only the 7 is taken, and the 5 left over makes the caller's done() fail. A colon
        // with no digit after it is given back.
        while (peek() == ':') {
            size_t at = i++;
            if (i + 1 < s.size() && s[i] >= '0' && s[i] <= '5' && digit(s[i + 1])) i += 2;
            else if (i < s.size() && digit(s[i])) ++i;
            else {
                i = at;
                break;
            }
            ++count;
        }
        return count > 0;
    }
};

// `value` is written only on a match, so a caller may read it only after a true result. In the
// second loop the assignment stores false and the negation turns that into the true that means
// "matched".
bool is_bool_word(std::string_view s, bool& value) {
    static constexpr std::string_view kTrue[] = {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
    static constexpr std::string_view kFalse[] = {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
    for (auto w : kTrue)
        if (s == w) return value = true;
    for (auto w : kFalse)
        if (s == w) return !(value = false);
    return false;
}

bool is_null_word(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Accepts the forms construct_int relies on. A leading 0 commits to binary, hex or octal, so "08"
// and "0:30" are no ints and resolve_plain leaves them texts; decimal and base 60 must start with
// 1 to 9.
bool matches_int(std::string_view s) {
    Cursor c{s};
    c.take_sign();
    size_t body = c.i;
    auto all = [&](auto ok) { return c.take_run(ok) && c.done(); };
    if (c.take('0')) {
        if (c.done()) return true;
        if (c.take('b')) return all([](char ch) { return ch == '0' || ch == '1' || ch == '_'; });
        if (c.take('x')) return all([](char ch) { return hex_digit(ch) || ch == '_'; });
        return all([](char ch) { return (ch >= '0' && ch <= '7') || ch == '_'; });
    }
    c.i = body;
    if (!c.take_run([](char ch) { return ch >= '1' && ch <= '9'; }, false)) return false;
    while (!c.done() && (digit(c.peek()) || c.peek() == '_')) ++c.i;
    if (c.done()) return true;
    return c.take_sexagesimal_tail() && c.done();
}

bool matches_float(std::string_view s) {
    Cursor c{s};
    // A missing exponent is fine, but one that starts must have a sign and a digit. "1.5e3" fails
    // here, so the whole text is no float.
    auto exponent = [&] {
        size_t at = c.i;
        if (!(c.take('e') || c.take('E'))) return true;
        if (c.take_sign() && c.take_digits(SIZE_MAX) > 0) return true;
        c.i = at;
        return false;
    };
    auto fraction_digits = [&] { while (!c.done() && (digit(c.peek()) || c.peek() == '_')) ++c.i; };
    if (c.take('.')) {
        std::string_view rest = s.substr(1);
        if (rest == "inf" || rest == "Inf" || rest == "INF" || rest == "nan" || rest == "NaN" || rest == "NAN")
            return true;
        if (!c.take_run(digit)) return false;
        return exponent() && c.done();
    }
    bool signed_ = c.take_sign();
    // After a sign a dot may only open an infinity: "-.inf" matches, while "-.5" and "-.nan" do
    // not.
    if (c.take('.')) {
        std::string_view rest = s.substr(2);
        return signed_ && (rest == "inf" || rest == "Inf" || rest == "INF");
    }
    if (!c.take_run(digit)) return false;
    if (c.take('.')) {
        fraction_digits();
        return exponent() && c.done();
    }
    // Without a dot straight after the first digits, only base 60 with a later dot remains, such
    // as "1:30.5". Plain digits fail here and are left to matches_int.
    if (!c.take_sexagesimal_tail() || !c.take('.')) return false;
    fraction_digits();
    return c.done();
}

std::string without_underscores(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (c != '_') out += c;
    return out;
}

double parse_double(std::string_view s);

// Digits of one base; int64 while it fits, a float beyond.
Value digits_value(std::string_view digits, int base, bool negative) {
    if (digits.empty()) throw ValueError(text::format("invalid literal for int() with base {}: ''", base));
    // The sum is built as a negative number because int64 reaches one further below zero than
    // above. "-9223372036854775808" therefore fits exactly, while the same digits without the
    // minus also end at INT64_MIN and are turned into a float by the check after the loop.
    int64_t acc = 0;
    double wide = 0;
    bool overflow = false;
    for (char ch : digits) {
        int d = digit(ch) ? ch - '0' : (ch | 0x20) - 'a' + 10;
        wide = wide * base + d;
        if (__builtin_mul_overflow(acc, base, &acc) || __builtin_sub_overflow(acc, d, &acc)) overflow = true;
    }
    if (!overflow && !negative && acc == INT64_MIN) overflow = true;
    if (overflow) {
        if (base == 10) wide = parse_double(digits);  // correctly rounded
        return negative ? -wide : wide;
    }
    return negative ? acc : -acc;
}

// Expects text that matches_int accepted, since digits_value does not check that a character
// belongs to its base. After the sign, the prefix picks the base: "0x1F" is 31 and "017" is 15.
// Base 60 multiplies by 60 before adding each place, so "1:01:02" goes 1, 61, 3662. "0x_" matches
// but has no digits left once underscores go, which raises ValueError.
Value construct_int(std::string_view text) {
    std::string s = without_underscores(text);
    std::string_view v = s;
    bool negative = false;
    if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
        negative = v[0] == '-';
        v.remove_prefix(1);
    }
    if (v == "0") return 0;
    if (v.starts_with("0b")) return digits_value(v.substr(2), 2, negative);
    if (v.starts_with("0x")) return digits_value(v.substr(2), 16, negative);
    if (v.find(':') != std::string_view::npos) {
        // Base 60, most significant place first: int64 while it fits, a float beyond.
        int64_t total = 0;
        double wide = 0;
        bool overflow = false;
        size_t start = 0;
        while (start <= v.size()) {
            size_t colon = std::min(v.find(':', start), v.size());
            Value place = digits_value(v.substr(start, colon - start), 10, false);
            wide = wide * 60 + place.as_float();
            if (!place.is_int() || __builtin_mul_overflow(total, 60, &total) ||
                __builtin_add_overflow(total, place.as_int(), &total))
                overflow = true;
            start = colon + 1;
        }
        if (overflow) return negative ? -wide : wide;
        return negative ? -total : total;
    }
    if (v.size() > 1 && v[0] == '0') return digits_value(v.substr(1), 8, negative);
    return digits_value(v, 10, negative);
}

double parse_double(std::string_view s) {
    double out = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The conversion must use up the whole text, so "1.5x" is an error and not 1.5. This matters
    // for tagged floats, which construct_tagged passes on without a call to matches_float.
    if (s.empty() || end != s.data() + s.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
        throw ValueError(text::format("could not convert string to float: {}", text_repr(s)));
    if (ec == std::errc::result_out_of_range) {
        // Past the largest double the runtime gives infinity; below the smallest, zero.
        bool large = s.find_first_of("eE") == std::string_view::npos || s[s.find_first_of("eE") + 1] != '-';
        return large ? HUGE_VAL : 0.0;
    }
    return out;
}

Value construct_float(std::string_view text) {
    std::string s = without_underscores(text);
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string_view v = s;
    double sign = 1;
    if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
        if (v[0] == '-') sign = -1;
        v.remove_prefix(1);
    }
    if (v == ".inf") return sign * HUGE_VAL;
    if (v == ".nan") return std::nan("");
    if (v.find(':') != std::string_view::npos) {
        // Places split first: an empty place (":5", "1::2", "5:") is an ordinary conversion
        // error, never a position walked past the start of the text.
        std::vector<std::string_view> places;
        for (size_t start = 0;;) {
            size_t colon = std::min(v.find(':', start), v.size());
            places.push_back(v.substr(start, colon - start));
            if (colon == v.size()) break;
            start = colon + 1;
        }
        double total = 0, unit = 1;
        // Runs from the last place to the first with a growing unit: "1:30.5" gives 30.5 * 1 + 1 *
        // 60 = 90.5.
        for (auto it = places.rbegin(); it != places.rend(); ++it, unit *= 60) total += parse_double(*it) * unit;
        return sign * total;
    }
    return sign * parse_double(v);
}

}  // namespace

// The first character decides which forms are tried, so a form with a new opening character needs
// a case here. matches_float and matches_int never accept the same text, as a float needs a dot
// and an int has none. Timestamps come last and only after a leading digit.
Value resolve_plain(std::string_view s) {
    if (s.empty()) return Value();
    switch (s[0]) {
        case 'y': case 'Y': case 'n': case 'N': case 't': case 'T': case 'f': case 'F': case 'o': case 'O': {
            bool b;
            if (is_bool_word(s, b)) return b;
            if (is_null_word(s)) return Value();
            return Value(s);
        }
        case '~': return is_null_word(s) ? Value() : Value(s);
        case '-': case '+': case '.':
            if (matches_float(s)) return construct_float(s);
            if (matches_int(s)) return construct_int(s);
            return Value(s);
        default:
            if (!digit(s[0])) return Value(s);
            if (matches_float(s)) return construct_float(s);
            if (matches_int(s)) return construct_int(s);
            if (auto stamp = resolve_timestamp(s, true)) return *stamp;
            return Value(s);
    }
}

Value construct_tagged(std::string_view tag, std::string_view text) {
    constexpr std::string_view kPrefix = "tag:yaml.org,2002:";
    // A tag without the prefix leaves `name` empty, matches no branch and ends at the final throw.
    std::string_view name = tag.starts_with(kPrefix) ? tag.substr(kPrefix.size()) : std::string_view();
    if (name == "str") return Value(text);
    if (name == "null") return Value();
    // Any mix of cases passes here, such as "yEs", which resolve_plain would leave a text.
    if (name == "bool") {
        std::string lower(text);
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (lower == "yes" || lower == "true" || lower == "on") return true;
        if (lower == "no" || lower == "false" || lower == "off") return false;
        throw ValueError(text::format("invalid boolean: {}", text_repr(text)));
    }
    if (name == "int") {
        if (!matches_int(text)) throw ValueError(text::format("invalid literal for int(): {}", text_repr(text)));
        return construct_int(text);
    }
    if (name == "float") {
        // The int forms go first so that their bases count: "0x10" gives 16.0 and "010" gives 8.0,
        // not 10.0. Other text need not match the plain float form, so "1e5" is accepted here.
        if (matches_int(text)) return construct_int(text).as_float();
        return construct_float(text);
    }
    if (name == "timestamp") {
        if (auto stamp = resolve_timestamp(text, false)) return *stamp;
        throw ValueError(text::format("invalid timestamp: {}", text_repr(text)));
    }
    throw ValueError(text::format("could not determine a constructor for the tag {}", text_repr(tag)));
}

// Different keys can end up with the same text: the int 1 and the text "1" both give "1", and the
// plain key 1:30 is the int 90 and so gives "90".
std::string key_text(const Value& key) {
    switch (key.kind()) {
        case Value::Kind::Text: return key.as_text();
        case Value::Kind::Null: return "null";
        case Value::Kind::Bool: return key.as_bool() ? "true" : "false";
        case Value::Kind::Int: return std::to_string(key.as_int());
        case Value::Kind::Float: {
            double d = key.as_float();
            if (std::isnan(d)) return "NaN";
            if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
            return float_repr(d);
        }
        case Value::Kind::Date:
        case Value::Kind::DateTime: return str(key);
        default: throw ValueError(text::format("found unhashable key of type {}", type_name(key)));
    }
}

}  // namespace runtime::yaml
