/*
 * Reads a date or date-time in a single left-to-right scan and turns it into a Date or DateTime
 * value. Scanner consumes one field at a time, and resolve_timestamp returns nothing as soon as
 * the form breaks. Field ranges are a separate matter that raises ValueError; date and time of day
 * are checked only after the whole form has matched, so "2021-13-45 notes" is simply not a
 * timestamp.
 */
#include "runtime/yaml/timestamp.hpp"

#include "runtime/error.hpp"
#include "runtime/text/format.hpp"

namespace runtime::yaml {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

struct Scanner {
    std::string_view s;
    size_t i = 0;

    bool done() const { return i == s.size(); }
    bool take(char c) {
        if (i < s.size() && s[i] == c) return ++i, true;
        return false;
    }
    // Between `min` and `max` digits, as a number.
    std::optional<int> number(size_t min, size_t max) {
        size_t start = i;
        int value = 0;
        while (i < s.size() && i - start < max && digit(s[i])) value = value * 10 + (s[i++] - '0');
        // The cursor is not put back when too few digits were found; callers give up at once, so
        // nothing reads on from there.
        if (i - start < min) return std::nullopt;
        return value;
    }
    void skip_blanks() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    }
};

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must already be 1 to 12, as it indexes the table; check_date tests it first.
int days_in_month(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : kDays[month - 1];
}

[[noreturn]] void invalid(std::string_view s, const char* why) {
    throw ValueError(text::format("{} in timestamp '{}'", why, s));
}

}  // namespace

std::optional<Value> resolve_timestamp(std::string_view s, bool implicit) {
    Scanner c{s};
    auto year = c.number(4, 4);
    if (!year || !c.take('-')) return std::nullopt;
    size_t month_at = c.i;
    auto month = c.number(1, 2);
    if (!month || !c.take('-')) return std::nullopt;
    size_t day_at = c.i;
    auto day = c.number(1, 2);
    if (!day) return std::nullopt;
    auto check_date = [&] {
        if (*year < 1) invalid(s, "year 0 is out of range");
        if (*month < 1 || *month > 12) invalid(s, "month must be in 1..12");
        if (*day < 1 || *day > days_in_month(*year, *month)) invalid(s, "day is out of range for month");
    };

    // The distance from month to day includes the dash, so 3 means a two-digit month. The plain
    // scalar "2021-3-4" gives 2 and is left a text; with a time after it, the same date is
    // accepted.
    if (c.done()) {
        // A date alone, as a plain scalar, needs two-digit month and day.
        if (implicit && (day_at - month_at != 3 || c.i - day_at != 2)) return std::nullopt;
        check_date();
        return Value(Date{*year, *month, *day});
    }

    if (!c.take('T') && !c.take('t')) {
        size_t before = c.i;
        c.skip_blanks();
        if (c.i == before) return std::nullopt;
    }
    auto hour = c.number(1, 2);
    if (!hour || !c.take(':')) return std::nullopt;
    auto minute = c.number(2, 2);
    if (!minute || !c.take(':')) return std::nullopt;
    auto second = c.number(2, 2);
    if (!second) return std::nullopt;
    int micro = 0;
    if (c.take('.')) {
        // Up to six places count; more are cut, fewer padded.
        size_t places = 0;
        // ".5" becomes 500000 and ".1234567" becomes 123456; surplus digits are still consumed so
        // the scan can go on to the offset.
        while (!c.done() && digit(s[c.i])) {
            if (places < 6) micro = micro * 10 + (s[c.i] - '0'), ++places;
            ++c.i;
        }
        for (; places < 6; ++places) micro *= 10;
    }
    // Stays empty when no zone is given, which is different from the 0 that Z sets.
    std::optional<int32_t> offset;
    if (!c.done()) {
        c.skip_blanks();
        if (c.take('Z')) {
            offset = 0;
        } else {
            bool negative = c.take('-');
            if (!negative && !c.take('+')) return std::nullopt;
            auto tz_hour = c.number(1, 2);
            if (!tz_hour) return std::nullopt;
            int tz_minute = 0;
            if (c.take(':')) {
                auto m = c.number(2, 2);
                if (!m) return std::nullopt;
                tz_minute = *m;
            }
            // "+02:30" gives 2 * 3600 + 30 * 60 = 9000.
            int32_t seconds = *tz_hour * 3600 + tz_minute * 60;
            if (seconds >= 86400) invalid(s, "UTC offset must be less than a day");
            offset = negative ? -seconds : seconds;
        }
        if (!c.done()) return std::nullopt;
    }
    check_date();
    if (*hour > 23) invalid(s, "hour must be in 0..23");
    if (*minute > 59) invalid(s, "minute must be in 0..59");
    // Second 60 is refused, so a leap second raises.
    if (*second > 59) invalid(s, "second must be in 0..59");
    // Every field was read as at most two digits (the year as four), so each fits its slot.
    auto field = [](int v) { return static_cast<int16_t>(v); };
    return Value(DateTime{*year, field(*month), field(*day), field(*hour), field(*minute), field(*second), micro, offset});
}

}  // namespace runtime::yaml
