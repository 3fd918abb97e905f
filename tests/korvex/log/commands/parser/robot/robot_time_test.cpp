/*
 * Pins how Robot Framework's time stamps become date-time and duration texts. Tables of inputs run
 * through `to_datetime_text` and `to_duration_text`: a fraction is written with six digits or left
 * out when zero, and "N/A" gives an empty text. Anything else out of form raises
 * `runtime::ValueError`.
 */
#include "korvex/log/commands/parser/robot/robot_time.hpp"

#include <gtest/gtest.h>

#include "runtime/error.hpp"

namespace {

namespace rt = korvex::log::commands::parser::robot_time;

TEST(RobotTime, DateTimeTexts) {
    struct Case {
        const char* robot;
        const char* text;
    } cases[] = {
        {"20240301 10:15:30.000", "2024-03-01 10:15:30"},  // a zero fraction is not written
        {"20240301 10:15:30.250", "2024-03-01 10:15:30.250000"},
        {"20240229 23:59:59.999999", "2024-02-29 23:59:59.999999"},
        {"00010101 00:00:00.1", "0001-01-01 00:00:00.100000"},
        {"99991231 23:59:59.0", "9999-12-31 23:59:59"},
        {"N/A", ""},  // rebot's combined suites
    };
    for (const auto& c : cases) EXPECT_EQ(rt::to_datetime_text(c.robot), c.text) << c.robot;
}

// Near misses of the accepted form: the fraction needs one to six digits, the date must exist
// (2023 has no 29 February), hour 24 is refused, blanks at either end are not trimmed, and "N/A"
// counts only in capitals.
TEST(RobotTime, TextsThatAreNoRobotTime) {
    for (const char* bad : {"", "20240301 10:15:30", "20240301 10:15:30.", "20240301 10:15:30.1234567",
                            "2024-03-01 10:15:30.000", "20240230 10:15:30.000", "20230229 10:15:30.000",
                            "20240301 24:00:00.000", "20240301 10:60:00.000", " 20240301 10:15:30.000",
                            "20240301 10:15:30.000 ", "n/a"}) {
        EXPECT_THROW(rt::to_datetime_text(bad), runtime::ValueError) << bad;
    }
}

// A negative duration rounds its days down and keeps the clock part positive. From 1 March 10:00
// back to 26 February 09:00:00.25 is four days and almost an hour, written as -5 days plus
// 23:00:00.25.
TEST(RobotTime, Durations) {
    struct Case {
        const char* start;
        const char* stop;
        const char* text;
    } cases[] = {
        {"20240301 10:00:00.000", "20240301 10:00:00.000", "0:00:00"},
        {"20240301 10:00:00.000", "20240301 10:01:02.5", "0:01:02.500000"},
        {"20240301 10:00:00.000", "20240302 11:00:00.000", "1 day, 1:00:00"},
        {"20240301 10:00:00.000", "20240303 10:00:00.000", "2 days, 0:00:00"},
        {"20240301 10:00:01.000", "20240301 10:00:00.000", "-1 day, 23:59:59"},
        {"20240301 10:00:00.000", "20240226 09:00:00.250", "-5 days, 23:00:00.250000"},
        {"20231231 23:59:59.999", "20240101 00:00:00.001", "0:00:00.002000"},
        {"N/A", "20240301 10:00:00.000", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(rt::to_duration_text(c.start, c.stop), c.text) << c.start << " " << c.stop;
}

}  // namespace
