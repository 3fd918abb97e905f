/*
 * Turns Robot timestamps such as "20240131 09:05:07.250" into microseconds counted from
 * 0001-01-01, and turns such counts back into date-time or duration text. parse() checks the text
 * strictly and throws ValueError on a mismatch, while "N/A" gives no instant and ends up as an
 * empty string. The calendar helpers convert between dates and day numbers, and both text
 * functions write through the small Out buffer.
 */
#include "korvex/log/commands/parser/robot/robot_time.hpp"

#include "runtime/error.hpp"

namespace korvex::log::commands::parser::robot_time {

namespace {

constexpr int64_t kSecond = 1'000'000;
constexpr int64_t kDay = 86'400 * kSecond;

// Days from 0001-01-01 to the given proleptic Gregorian date.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    // January and February count as months of the previous year, so the year starts in March and a
    // leap day falls at its end. For 0001-01-01 that gives year 0, day 306, and the last line
    // brings the result to 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468 + 719162;  // shifted from 1970-01-01 to 0001-01-01
}

// The inverse of days_from_civil: day 0 becomes 306 after the shift, which gives month index 10,
// then January 1 of year 1.
void civil_from_days(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
    z += 719468 - 719162;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = yoe + era * 400;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int64_t y, int64_t m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

[[noreturn]] void mismatch(std::string_view text) {
    throw runtime::ValueError("time data '" + std::string(text) + "' does not match format '%Y%m%d %H:%M:%S.%f'");
}

// Reads exactly `n` ASCII digits at `pos`.
bool digits(std::string_view text, size_t& pos, size_t n, int64_t& out) {
    // `pos` moves only on success, but `out` may hold a partial value after false.
    if (pos + n > text.size()) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    pos += n;
    return true;
}

bool literal(std::string_view text, size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

}  // namespace

std::optional<Instant> parse(std::string_view text) {
    if (text == "N/A") return std::nullopt;
    size_t pos = 0;
    int64_t y, mo, d, h, mi, s;
    if (!(digits(text, pos, 4, y) && digits(text, pos, 2, mo) && digits(text, pos, 2, d) && literal(text, pos, ' ') &&
          digits(text, pos, 2, h) && literal(text, pos, ':') && digits(text, pos, 2, mi) && literal(text, pos, ':') &&
          digits(text, pos, 2, s) && literal(text, pos, '.')))
        mismatch(text);
    // The rest of the text has to be the fraction, so trailing characters, even a space, are a
    // mismatch.
    const size_t fraction_digits = text.size() - pos;
    int64_t fraction = 0;
    if (fraction_digits < 1 || fraction_digits > 6 || !digits(text, pos, fraction_digits, fraction)) mismatch(text);
    // Scales the fraction to microseconds: ".5" becomes 500000 and ".123" becomes 123000.
    for (size_t i = fraction_digits; i < 6; ++i) fraction *= 10;
    // The month is checked before days_in_month uses it as an array index, so the order of these
    // tests matters. A seconds value of 60 is refused.
    if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 || s > 59) mismatch(text);
    return (days_from_civil(y, mo, d) * 86'400 + h * 3600 + mi * 60 + s) * kSecond + fraction;
}

namespace {

// Room for the longest text: "-106751991 days, 23:59:59.999999" (a duration) or a date-time.
class Out {
public:
    // `value` in decimal, zero-padded to `width` digits (printf's "%0*lld" for value >= 0).
    void put(int64_t value, int width) {
        char digits[20];
        int n = 0;
        // Digits come out lowest first and are written back in reverse. The body runs at least
        // once, so 0 gives "0"; a negative value must be negated by the caller.
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value > 0);
        for (int i = n; i < width; ++i) text_[size_++] = '0';
        while (n > 0) text_[size_++] = digits[--n];
    }
    void put(char c) { text_[size_++] = c; }
    void put(std::string_view s) {
        for (char c : s) text_[size_++] = c;
    }
    // "H:MM:SS" with the hour `hour_width` digits at least, then ".ffffff" unless zero.
    void put_clock(int64_t rest, int hour_width) {
        const int64_t micro = rest % kSecond;
        rest /= kSecond;
        put(rest / 3600, hour_width);
        put(':');
        put(rest / 60 % 60, 2);
        put(':');
        put(rest % 60, 2);
        if (micro != 0) {
            put('.');
            put(micro, 6);
        }
    }
    std::string text() const { return std::string(text_, size_); }

private:
    char text_[64];
    size_t size_ = 0;
};

}  // namespace

std::string datetime_text(Instant t) {
    int64_t y, m, d;
    // Plain division is enough because parse() accepts no year below 1, so its instants are never
    // negative.
    civil_from_days(t / kDay, y, m, d);
    Out out;
    out.put(y, 4);
    out.put('-');
    out.put(m, 2);
    out.put('-');
    out.put(d, 2);
    out.put(' ');
    out.put_clock(t % kDay, 2);
    return out.text();
}

std::string duration_text(Instant start, Instant stop) {
    const int64_t delta = stop - start;
    int64_t days = delta / kDay;
    int64_t rest = delta % kDay;
    // Division truncates toward zero, so a negative remainder borrows a day. A stop one second
    // before the start gives "-1 day, 23:59:59": only the day count carries the sign.
    if (rest < 0) {
        rest += kDay;
        --days;
    }
    Out out;
    if (days != 0) {
        if (days < 0) out.put('-');
        out.put(days < 0 ? -days : days, 1);
        out.put(days == 1 || days == -1 ? std::string_view(" day, ") : std::string_view(" days, "));
    }
    // The hour is not padded here, so five seconds reads "0:00:05".
    out.put_clock(rest, 1);
    return out.text();
}

std::string to_datetime_text(std::string_view text) {
    const auto t = parse(text);
    return t ? datetime_text(*t) : std::string();
}

std::string to_duration_text(std::string_view start, std::string_view stop) {
    // The stop is parsed first, so when both texts are malformed the error quotes the stop.
    const auto end = parse(stop);
    const auto begin = parse(start);
    return begin && end ? duration_text(*begin, *end) : std::string();
}

}  // namespace korvex::log::commands::parser::robot_time
