/*
 * Pins the exact text that `str`, `repr` and `datetime_isoformat` give for runtime values,
 * compared with literal strings. The scalar and container tests walk tables, with a trace that
 * names the row's expected text when a check fails. The last test builds a list and a map that
 * hold themselves, so printing has to notice a value it is already inside.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "runtime/value/value.hpp"
#include "runtime/value/value_text.hpp"

using runtime::Date;
using runtime::DateTime;
using runtime::List;
using runtime::Map;
using runtime::Value;

TEST(ValueText, FloatsPrintAsTheRuntimePrintsThem) {
    struct Case {
        double in;
        const char* out;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // The rows sit on both sides of each change of notation: 1e15 is written out but 1e16 takes an
    // exponent, and 0.0001 stays plain but 0.00001 becomes 1e-05. The sum 0.1 + 0.2 needs 17
    // digits to read back as the same double.
    for (auto [in, out] : std::vector<Case>{
             {1.0, "1.0"}, {-0.0, "-0.0"}, {0.1, "0.1"}, {1e16, "1e+16"}, {1e15, "1000000000000000.0"},
             {1.5e16, "1.5e+16"}, {123456789012345678.0, "1.2345678901234568e+17"}, {0.0001, "0.0001"},
             {0.00001, "1e-05"}, {1.25e-7, "1.25e-07"}, {2.5, "2.5"}, {1e300, "1e+300"}, {-12.75, "-12.75"},
             {0.1 + 0.2, "0.30000000000000004"}, {inf, "inf"}, {-inf, "-inf"}, {std::nan(""), "nan"},
             {5e-324, "5e-324"}}) {
        SCOPED_TRACE(out);
        EXPECT_EQ(str(Value(in)), out);
    }
}

TEST(ValueText, StrAndReprOfScalarsAndContainers) {
    struct Case {
        Value in;
        const char* str;
        const char* repr;
    };
    DateTime aware{2021, 3, 4, 10, 11, 12, 500, 7200};
    // Zero seconds stay in `str` but are left out of `repr`.
    DateTime naive{2021, 3, 4, 10, 11, 0, 0, std::nullopt};
    // This is -19800 seconds, which `repr` splits into a negative day and a positive rest: 86400 -
    // 19800 = 66600.
    DateTime west{2021, 3, 4, 10, 11, 12, 0, -(5 * 3600 + 30 * 60)};
    // An offset of 0 differs from no offset: it prints +00:00.
    DateTime utc{2021, 3, 4, 0, 0, 0, 0, 0};
    // Containers print their elements with `repr` even under `str`, hence the quotes around 'a' in
    // the list row.
    for (const auto& c : std::vector<Case>{
             {Value(), "None", "None"},
             {true, "True", "True"},
             {-42, "-42", "-42"},
             {"a'b", "a'b", "\"a'b\""},
             {"a'b\"c", "a'b\"c", "'a\\'b\"c'"},
             {"tab\tnl\n\\ \x01\x7f", "tab\tnl\n\\ \x01\x7f", "'tab\\tnl\\n\\\\ \\x01\\x7f'"},
             {"é\u00a0\u2028😀\xff", "é\u00a0\u2028😀\xff", "'é\\xa0\\u2028😀\\udcff'"},
             {Date{2021, 3, 4}, "2021-03-04", "datetime.date(2021, 3, 4)"},
             {aware, "2021-03-04 10:11:12.000500+02:00",
              "datetime.datetime(2021, 3, 4, 10, 11, 12, 500, "
              "tzinfo=datetime.timezone(datetime.timedelta(seconds=7200)))"},
             {naive, "2021-03-04 10:11:00", "datetime.datetime(2021, 3, 4, 10, 11)"},
             {west, "2021-03-04 10:11:12-05:30",
              "datetime.datetime(2021, 3, 4, 10, 11, 12, "
              "tzinfo=datetime.timezone(datetime.timedelta(days=-1, seconds=66600)))"},
             {utc, "2021-03-04 00:00:00+00:00", "datetime.datetime(2021, 3, 4, 0, 0, tzinfo=datetime.timezone.utc)"},
             {List{1, "a", 1.0, Value()}, "[1, 'a', 1.0, None]", "[1, 'a', 1.0, None]"},
             {Map{{"k", Value()}, {"it's", List{}}}, "{'k': None, \"it's\": []}", "{'k': None, \"it's\": []}"},
             {Map{}, "{}", "{}"},
         }) {
        SCOPED_TRACE(c.str);
        EXPECT_EQ(str(c.in), c.str);
        EXPECT_EQ(repr(c.in), c.repr);
    }
}

TEST(ValueText, DateTimeIsoFormat) {
    EXPECT_EQ(runtime::datetime_isoformat({2021, 3, 4, 10, 11, 12, 0, std::nullopt}), "2021-03-04T10:11:12");
    EXPECT_EQ(runtime::datetime_isoformat({2021, 3, 4, 10, 11, 12, 500, 7200}), "2021-03-04T10:11:12.000500+02:00");
    // 3723 = 3600 + 2 * 60 + 3, so the offset needs a seconds part.
    EXPECT_EQ(runtime::datetime_isoformat({2021, 3, 4, 10, 11, 12, 0, -3723}), "2021-03-04T10:11:12-01:02:03");
}

TEST(ValueText, CyclesPrintAsEllipsis) {
    Value list = List{1};
    // The pushed copy shares the list's storage; a deep copy would print [1, [1]].
    list.as_list().push_back(list);
    EXPECT_EQ(str(list), "[1, [...]]");
    Value map = Value::new_map();
    map["self"] = map;
    EXPECT_EQ(str(map), "{'self': {...}}");
    list.as_list().clear();  // break the cycles so the test does not leak
    map.as_map().clear();
}
