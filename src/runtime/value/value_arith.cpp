// The runtime's int(), numeric add/subtract and equality on plain data.
#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "runtime/error.hpp"
#include "runtime/text/format.hpp"
#include "runtime/text/utf8.hpp"
#include "runtime/text/whitespace.hpp"
#include "runtime/value/value.hpp"
#include "runtime/value/value_text.hpp"

namespace runtime {

namespace {

// Raises the ValueError for a text that is no integer. The cut falls after quoting, so the opening
// quote and the escapes count toward the 200 characters, and a longer text loses its closing
// quote.
[[noreturn]] void invalid_literal(std::string_view s) {
    // The runtime quotes the text's repr, cut to 200 characters.
    std::string shown = text_repr(s);
    // `pos` counts bytes and `count` counts characters. Stepping by decoded character keeps the
    // cut from splitting a multi-byte UTF-8 sequence.
    size_t pos = 0, count = 0;
    while (pos < shown.size() && count < 200) {
        text::decode_next(shown, pos);
        ++count;
    }
    throw ValueError("invalid literal for int() with base 10: " + shown.substr(0, pos));
}

// The decimal value of a Unicode decimal digit (category Nd), or -1.
int decimal_digit(char32_t cp) noexcept {
    if (cp >= '0' && cp <= '9') return static_cast<int>(cp - '0');
    // ASCII digits were answered above, so any other ASCII character is refused without a Unicode
    // lookup.
    if (cp < 0x80 || u_charType(static_cast<UChar32>(cp)) != U_DECIMAL_DIGIT_NUMBER) return -1;
    return u_charDigitValue(static_cast<UChar32>(cp));
}

// Parses the stripped text digit by digit, while error messages quote `original` with its
// whitespace. For " -1_0 " the sign is taken first, then `acc` goes 0, -1, -10, and -10 is
// returned. For "+10" the same `acc` is negated at the end.
int64_t text_to_int(std::string_view original) {
    std::string_view s = text::strip(original);
    size_t pos = 0;
    bool negative = false;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) negative = s[pos++] == '-';
    // Accumulate as a negative number so INT64_MIN fits.
    int64_t acc = 0;
    bool any = false, after_underscore = false;
    while (pos < s.size()) {
        if (s[pos] == '_') {
            // An underscore needs a digit before it and may not follow another, so "_1" and "1__0"
            // fail here. A trailing one, as in "1_", is caught after the loop.
            if (!any || after_underscore) invalid_literal(original);
            after_underscore = true;
            ++pos;
            continue;
        }
        auto cp = text::decode_next(s, pos);
        // Digits of other scripts count too, and they may be mixed with ASCII ones. Undecodable
        // bytes take the same -1 path as characters that are no digit.
        int digit = cp ? decimal_digit(*cp) : -1;
        if (digit < 0) invalid_literal(original);
        // Both steps are checked, since either the multiplication by ten or the subtraction of the
        // digit can pass INT64_MIN.
        if (__builtin_mul_overflow(acc, 10, &acc) || __builtin_sub_overflow(acc, digit, &acc))
            throw ValueError("int too large to convert: " + text_repr(original));
        any = true;
        after_underscore = false;
    }
    // Also catches the empty text, a lone sign and a text of whitespace only, for which the loop
    // never saw a digit.
    if (!any || after_underscore) invalid_literal(original);
    if (negative) return acc;
    // INT64_MIN has no positive counterpart, so "9223372036854775808" is refused here although
    // "-9223372036854775808" was returned just above.
    if (acc == std::numeric_limits<int64_t>::min())
        throw ValueError("int too large to convert: " + text_repr(original));
    return -acc;
}

// Compares without regard to ASCII case by setting bit 0x20, which turns 'I' (0x49) into 'i'
// (0x69). `lower_word` must hold lowercase ASCII letters only.
bool equals_folded(std::string_view s, std::string_view lower_word) noexcept {
    if (s.size() != lower_word.size()) return false;
    for (size_t i = 0; i < s.size(); ++i)
        if ((s[i] | 0x20) != lower_word[i]) return false;
    return true;
}

// Checks the grammar by hand and copies the accepted characters, without underscores, into `plain`
// for std::from_chars. For "+1_000.5e3" `plain` becomes "1000.5e3". A leading plus is left out
// because from_chars does not accept one.
double text_to_float(std::string_view original) {
    std::string_view s = text::strip(original);
    auto invalid = [&]() -> double {
        throw ValueError("could not convert string to float: " + text_repr(original));
    };
    size_t pos = 0;
    bool negative = false;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) negative = s[pos++] == '-';
    const std::string_view body = s.substr(pos);
    if (equals_folded(body, "inf") || equals_folded(body, "infinity"))
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    // The sign is dropped for "nan": "-nan" gives the same quiet NaN as "nan".
    if (equals_folded(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
    // digits [. digits] | . digits, then an optional exponent; underscores only between digits.
    std::string plain;
    plain.reserve(s.size());
    if (negative) plain.push_back('-');
    // Copies a run of digits from `at` on and returns how many there were. An underscore is
    // skipped only with a digit on both sides. Otherwise the run stops there, and the unread rest
    // makes the whole text invalid.
    auto digits = [&](size_t& at) {
        size_t count = 0;
        while (at < s.size()) {
            if (s[at] >= '0' && s[at] <= '9') {
                plain.push_back(s[at++]);
                ++count;
            } else if (s[at] == '_' && count > 0 && at + 1 < s.size() && s[at + 1] >= '0' && s[at + 1] <= '9') {
                ++at;
            } else {
                break;
            }
        }
        return count;
    };
    size_t mantissa = digits(pos);
    if (pos < s.size() && s[pos] == '.') {
        plain.push_back(s[pos++]);
        mantissa += digits(pos);
    }
    // One digit on either side of the point is enough: "1." and ".5" pass, while "." and the empty
    // text fail.
    if (mantissa == 0) return invalid();
    if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
        plain.push_back(s[pos++]);
        if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) plain.push_back(s[pos++]);
        // An exponent mark must be followed by at least one digit, so "1e" and "1e+" are refused.
        if (digits(pos) == 0) return invalid();
    }
    // Anything left over, such as the "x" of "1.5x", makes the text invalid.
    if (pos != s.size()) return invalid();
    double value = 0;
    const auto [end, error] = std::from_chars(plain.data(), plain.data() + plain.size(), value);
    if (error == std::errc::result_out_of_range) {
        // Overflow gives an infinity and underflow zero, as the runtime rounds them.
        const size_t e = plain.find_first_of("eE");
        const bool tiny = e != std::string::npos && plain[e + 1] == '-';
        value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
        return negative ? -value : value;
    }
    if (error != std::errc() || end != plain.data() + plain.size()) return invalid();
    return value;
}

bool is_integral(const Value& v) noexcept { return v.is_int() || v.is_bool(); }

// Exact comparison of an integer with a double, as the runtime compares int with float.
bool int_equals_float(int64_t i, double d) noexcept {
    // Infinities, NaN and fractions equal no integer. Sorting them out first also keeps the cast
    // below away from values it cannot convert.
    if (!std::isfinite(d) || std::trunc(d) != d) return false;
    // The upper bound is exclusive because 2^63 is one past the largest int64_t, while -2^63 is
    // itself a valid one.
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
    return static_cast<int64_t>(d) == i;
}

// Microseconds since the epoch in UTC, for comparing aware date-times.
int64_t utc_micros(const DateTime& d) noexcept {
    // Days from civil (proleptic Gregorian), Howard Hinnant's algorithm.
    int64_t y = d.year - (d.month <= 2);
    // Years are grouped in eras of 400, each 146097 days long. The subtraction of 399 makes the
    // division round down for negative years.
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    // Months are counted from March (March 0, February 11), so a leap day falls at the end of the
    // shifted year. That is why January and February were moved to the year before.
    int64_t mp = (d.month + 9) % 12;
    int64_t doy = (153 * mp + 2) / 5 + d.day - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 shifts the count so that 1970-01-01 is day 0. For that date era is 4, yoe 369, doy
    // 306 and doe 135080, and 584388 + 135080 - 719468 = 0.
    int64_t days = era * 146097 + doe - 719468;
    // The offset is east of UTC, so it is subtracted: 12:00 at +7200 seconds is 10:00 UTC.
    int64_t seconds = days * 86400 + d.hour * 3600 + d.minute * 60 + d.second - d.utc_offset.value_or(0);
    return seconds * 1000000 + d.microsecond;
}

[[noreturn]] void unsupported(const char* op, const Value& a, const Value& b) {
    throw TypeError(text::format("unsupported operand type(s) for {}: '{}' and '{}'", op, type_name(a), type_name(b)));
}

}  // namespace

int64_t to_int(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Bool:
        case Value::Kind::Int: return v.as_int();
        case Value::Kind::Float: {
            double d = v.as_float();
            // NaN and infinity are tested before the range check so that each gets its own
            // message.
            if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
            if (std::isinf(d)) throw ValueError("cannot convert float infinity to integer");
            double t = std::trunc(d);
            // Casting a double outside the int64_t range is undefined, so the truncated value is
            // checked first. 2^63 itself is already too large, hence `>=`.
            if (t < -9223372036854775808.0 || t >= 9223372036854775808.0)
                throw ValueError("int too large to convert: " + float_repr(d));
            return static_cast<int64_t>(t);
        }
        case Value::Kind::Text: return text_to_int(v.as_text());
        default:
            throw TypeError(text::format(
                "int() argument must be a string, a bytes-like object or a real number, not '{}'", type_name(v)));
    }
}

double to_float(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Bool:
        // Integers beyond 2^53 may be rounded to the nearest double: 9007199254740993 becomes
        // 9007199254740992.0.
        case Value::Kind::Int: return static_cast<double>(v.as_int());
        case Value::Kind::Float: return v.as_float();
        case Value::Kind::Text: return text_to_float(v.as_text());
        default:
            throw TypeError(
                text::format("float() argument must be a string or a real number, not '{}'", type_name(v)));
    }
}

// Tries the integer pair first, so True + True gives the integer 2, then any numeric pair as
// floats, then texts and lists. Integer overflow raises ValueError instead of wrapping.
Value add(const Value& a, const Value& b) {
    if (is_integral(a) && is_integral(b)) {
        int64_t out;
        if (__builtin_add_overflow(a.as_int(), b.as_int(), &out)) throw ValueError("integer overflow in addition");
        return out;
    }
    if (a.is_number() && b.is_number()) return a.as_float() + b.as_float();
    if (a.is_text()) {
        if (!b.is_text()) throw TypeError(text::format("can only concatenate str (not \"{}\") to str", type_name(b)));
        return a.as_text() + b.as_text();
    }
    if (a.is_list()) {
        if (!b.is_list())
            throw TypeError(text::format("can only concatenate list (not \"{}\") to list", type_name(b)));
        // The left list is copied, so neither operand changes. The copy is shallow: nested lists
        // and maps in the result are the same objects as in the operands.
        List out = a.as_list();
        out.insert(out.end(), b.as_list().begin(), b.as_list().end());
        return out;
    }
    unsupported("+", a, b);
}

Value subtract(const Value& a, const Value& b) {
    if (is_integral(a) && is_integral(b)) {
        int64_t out;
        if (__builtin_sub_overflow(a.as_int(), b.as_int(), &out)) throw ValueError("integer overflow in subtraction");
        return out;
    }
    if (a.is_number() && b.is_number()) return a.as_float() - b.as_float();
    unsupported("-", a, b);
}

// Numbers are compared before the kinds are, since a bool, an int and a float may be equal to each
// other. After that, differing kinds are unequal, so a Date never equals a DateTime.
bool operator==(const Value& a, const Value& b) {
    if (a.is_number() && b.is_number()) {
        if (is_integral(a) && is_integral(b)) return a.as_int() == b.as_int();
        if (a.is_float() && b.is_float()) return a.as_float() == b.as_float();
        // Converting the integer to double instead would make 9007199254740993 equal to
        // 9007199254740992.0.
        return a.is_float() ? int_equals_float(b.as_int(), a.as_float()) : int_equals_float(a.as_int(), b.as_float());
    }
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Value::Kind::Null: return true;
        case Value::Kind::Text: return a.as_text() == b.as_text();
        case Value::Kind::Date: return a.as_date() == b.as_date();
        case Value::Kind::DateTime: {
            const auto &x = a.as_datetime(), &y = b.as_datetime();
            // Naive and aware values are never equal; aware ones compare as instants.
            if (x.utc_offset.has_value() != y.utc_offset.has_value()) return false;
            // 12:00+02:00 and 10:00+00:00 on the same day are equal here, though their fields
            // differ.
            if (x.utc_offset) return utc_micros(x) == utc_micros(y);
            return x == y;
        }
        case Value::Kind::List: {
            // Identity settles it without visiting elements. It follows that a list holding NaN
            // equals itself, while a separately built list with the same content does not.
            if (a.same_object(b)) return true;
            const List &x = a.as_list(), &y = b.as_list();
            if (x.size() != y.size()) return false;
            for (size_t i = 0; i < x.size(); ++i)
                if (!(x[i] == y[i])) return false;
            return true;
        }
        case Value::Kind::Map: {
            if (a.same_object(b)) return true;
            const Map &x = a.as_map(), &y = b.as_map();
            if (x.size() != y.size()) return false;
            // With equal sizes and no repeated keys, finding each entry of `x` in `y` is enough;
            // `y` cannot have a key left over.
            for (const auto& [key, item] : x) {
                const Value* other = y.find(key);
                if (!other || !(item == *other)) return false;
            }
            return true;
        }
        default: return false;
    }
}

}  // namespace runtime
