/*
 * Checks the static helpers that turn raw report values into the form kept in records: the result
 * id, a point in time and a run time. They are called directly, without a reader or files. Results
 * are compared through `shown`, so the kind of a value counts as much as its content.
 */
#include <gtest/gtest.h>

#include "korvex/log/commands/parser/native/yaml_reader.hpp"
#include "runtime/error.hpp"
#include "runtime/json/json.hpp"

namespace {

using korvex::log::commands::parser::YamlResultParser;
using runtime::DateTime;
using runtime::Value;

// Compares kind and content: an int 5 and a text "5" must not pass for each other.
std::string shown(const Value& v) { return std::string(runtime::type_name(v)) + " " + runtime::repr(v); }

// A run of six or more digits is taken out of the id; with no such run, as in 12345, the text
// comes back whole. Digits of other scripts count too, and by character: the full-width case is 18
// bytes but six digits.
TEST(NativeNormalise, ResultId) {
    struct Case {
        const char* in;
        const char* want;
    };
    const Case cases[] = {
        {"job-12345-x-123456-y", "123456"},     // a five-digit run is passed over
        {"abc-1234567-def", "1234567"},
        {"run_12345678", "12345678"},           // the run is taken whole
        {"12345", "12345"},
        {"", ""},
        {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96",  // full-width 123456
         "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96"},
        {"id-\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5\xD9\xA6-x", "\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5\xD9\xA6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(shown(YamlResultParser::_parse_result_id(c.in)), shown(c.want));
    }
    EXPECT_THROW(YamlResultParser::_parse_result_id(123456), runtime::TypeError);
    EXPECT_THROW(YamlResultParser::_parse_result_id(Value()), runtime::TypeError);
}

TEST(NativeNormalise, Datetime) {
    DateTime plain{2021, 3, 4, 10, 11, 12};
    DateTime micro = plain;
    micro.microsecond = 500;
    DateTime east = micro;
    east.utc_offset = 7200;
    DateTime west_seconds = plain;
    // Offsets are in seconds: 7200 prints as +02:00 and -3630 as -01:00:30, the seconds being
    // added only when they are not zero.
    west_seconds.utc_offset = -(3600 + 30);
    struct Case {
        Value in;
        Value want;
    };
    // A text changes only when its eleventh character is a blank, and then its first blank becomes
    // T, which need not be the same one: the text starting with Tue has blanks at characters 4 and
    // 11, so the T lands right after Tue. Values that are neither text nor date-time, a plain date
    // included, give null.
    const Case cases[] = {
        {plain, "2021-03-04T10:11:12"},
        {micro, "2021-03-04T10:11:12.000500"},
        {east, "2021-03-04T10:11:12.000500+02:00"},
        {west_seconds, "2021-03-04T10:11:12-01:00:30"},
        {"2021-03-04 10:11:12.5", "2021-03-04T10:11:12.5"},
        {"2021-03-04 10:11:12 +0200", "2021-03-04T10:11:12 +0200"},
        {"2021-03-04T10:11:12", "2021-03-04T10:11:12"},
        {"Tue Mar  4 10:11:12 2021", "TueTMar  4 10:11:12 2021"},
        // The eleventh character counts characters, not bytes.
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 x",
         "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9Tx"},
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 x", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 x"},
        {"", ""},
        {"2021-03-04", "2021-03-04"},
        {"2021-03-04 ", "2021-03-04T"},
        {runtime::Date{2021, 3, 4}, Value()},
        {Value(), Value()},
        {5, Value()},
        {true, Value()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shown(c.in));
        EXPECT_EQ(shown(YamlResultParser::_process_datetime(c.in)), shown(c.want));
    }
}

TEST(NativeNormalise, RuntimeIsPassedThrough) {
    for (const Value& v : {Value(12.5), Value("0:01:02"), Value(), Value(3)}) {
        SCOPED_TRACE(shown(v));
        EXPECT_EQ(shown(YamlResultParser::_process_runtime(v)), shown(v));
    }
}

}  // namespace
