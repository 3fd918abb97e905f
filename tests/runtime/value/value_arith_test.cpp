/*
 * Checks how dynamic values convert to numbers, add, subtract and compare, with rules and error
 * messages that match Python's. Integers are 64 bits wide here, so a result outside that range is
 * an error where Python would go on. Bad text raises ValueError and an unsuitable type TypeError,
 * and callers can tell the two apart.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "runtime/error.hpp"
#include "runtime/value/value.hpp"

using runtime::DateTime;
using runtime::List;
using runtime::Map;
using runtime::Value;

TEST(ValueArith, IntOfTextsFollowsTheRuntimesRules) {
    struct Case {
        const char* in;
        int64_t out;
    };
    // Blanks around the number are dropped, Unicode ones too, and decimal digits of other scripts
    // count. The lowest value must be accepted although its magnitude is one more than INT64_MAX,
    // so it cannot be parsed as a positive number and then negated.
    for (auto [in, out] : std::vector<Case>{
             {"42", 42}, {" -7\n", -7}, {"+0", 0}, {"007", 7}, {"1_000", 1000}, {"\u3000\u00a012\u2029", 12},
             {"١٢٣", 123}, {"-٣", -3}, {"１２", 12}, {"9223372036854775807", INT64_MAX},
             {"-9223372036854775808", INT64_MIN}}) {
        SCOPED_TRACE(in);
        EXPECT_EQ(to_int(Value(in)), out);
    }
    // An underscore is good only singly and between digits. "½" is a numeric character but not a
    // decimal digit, and the zero-width space is not a blank.
    for (const char* bad : {"", " ", "1__0", "_1", "1_", "+-1", "- 1", "1.0", "0x10", "1e3", "½", "12a", "+",
                            "1\u200b"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(to_int(Value(bad)), runtime::ValueError);
    }
    // One past INT64_MAX must fail rather than wrap round.
    EXPECT_THROW(to_int(Value("9223372036854775808")), runtime::ValueError);
}

TEST(ValueArith, IntErrorsCarryTheRuntimesMessages) {
    // Returns a text even when nothing is thrown, so that a missing error shows up as a mismatch
    // in the comparison.
    auto message = [](const Value& v) -> std::string {
        try {
            to_int(v);
        } catch (const runtime::Error& e) {
            return e.what();
        }
        return "no error";
    };
    EXPECT_EQ(message("1.5"), "invalid literal for int() with base 10: '1.5'");
    // As in Python's repr, a text that holds a single quote is put in double quotes.
    EXPECT_EQ(message("it's"), "invalid literal for int() with base 10: \"it's\"");
    // The quoted text would take 302 characters; the message keeps 200 of them, so a huge input
    // cannot swell the error.
    EXPECT_EQ(message(std::string(300, 'x')).size(), std::string("invalid literal for int() with base 10: ").size() + 200);
    EXPECT_EQ(message(Value()),
              "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'");
}

TEST(ValueArith, FloatOfTexts) {
    struct Case {
        const char* in;
        double out;
    };
    // A number too large for a double becomes infinity, where the integer conversion raises an
    // error.
    for (auto [in, out] : std::vector<Case>{{"60.0", 60.0}, {" -1.5\n", -1.5}, {"1e2", 100.0}, {".5", 0.5},
                                            {"5.", 5.0}, {"1_000.2_5", 1000.25}, {"+3", 3.0}, {"1e400", INFINITY},
                                            {"-inf", -INFINITY}, {"Infinity", INFINITY}}) {
        SCOPED_TRACE(in);
        EXPECT_EQ(to_float(Value(in)), out);
    }
    // NaN is not equal to itself, so it cannot stand in the table above.
    EXPECT_TRUE(std::isnan(to_float(Value("NaN"))));
    EXPECT_EQ(to_float(Value(2)), 2.0);
    for (const char* bad : {"", ".", "1e", "e3", "1__0", "_1", "0x10", "1.2.3", "nan1", "infinit", "- 1"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(to_float(Value(bad)), runtime::ValueError);
    }
    EXPECT_THROW(to_float(Value()), runtime::TypeError);
}

TEST(ValueArith, IntOfNumbers) {
    struct Case {
        Value in;
        int64_t out;
    };
    // Fractions are cut towards zero, not rounded down: -3.99 gives -3 and -0.5 gives 0.
    for (const auto& [in, out] : std::vector<Case>{
             {true, 1}, {false, 0}, {3.99, 3}, {-3.99, -3}, {-0.5, 0}, {1e18, 1000000000000000000}}) {
        SCOPED_TRACE(repr(in));
        EXPECT_EQ(to_int(in), out);
    }
    // NaN has no integer value and the other two lie outside 64 bits; a plain cast of any of them
    // would be undefined in C++, so the range has to be checked first.
    for (double bad : {std::nan(""), 1e300, -1e19}) EXPECT_THROW(to_int(Value(bad)), runtime::ValueError);
    EXPECT_THROW(to_int(Value(List{})), runtime::TypeError);
}

TEST(ValueArith, AddAndSubtract) {
    struct Case {
        Value a, b, sum, difference;
    };
    for (const auto& c : std::vector<Case>{
             {1, 2, 3, -1}, {true, true, 2, 0}, {1, 0.5, 1.5, 0.5}, {false, 2.0, 2.0, -2.0}}) {
        SCOPED_TRACE(repr(c.a) + " " + repr(c.b));
        Value sum = runtime::add(c.a, c.b), difference = runtime::subtract(c.a, c.b);
        // Equality treats 2 and 2.0 as the same, so the kinds are compared separately: two
        // booleans must add up to an integer, and an integer and a float to a float.
        EXPECT_EQ(sum.kind(), c.sum.kind());
        EXPECT_EQ(sum, c.sum);
        EXPECT_EQ(difference.kind(), c.difference.kind());
        EXPECT_EQ(difference, c.difference);
    }
    EXPECT_EQ(runtime::add("ab", "c"), Value("abc"));
    Value left = List{1};
    Value joined = runtime::add(left, List{2});
    EXPECT_EQ(str(joined), "[1, 2]");
    EXPECT_EQ(left.size(), 1u);  // a new list, the operands untouched
    // Overflow is reported as an error in both directions, not wrapped.
    EXPECT_THROW(runtime::add(INT64_MAX, 1), runtime::ValueError);
    EXPECT_THROW(runtime::subtract(INT64_MIN, 1), runtime::ValueError);
    try {
        runtime::add("a", 1);
        FAIL();
    } catch (const runtime::TypeError& e) {
        // The wording depends on the left operand: a text on the left gives the concatenation
        // message, while the subtraction below names both types.
        EXPECT_STREQ(e.what(), "can only concatenate str (not \"int\") to str");
    }
    try {
        runtime::subtract("a", "b");
        FAIL();
    } catch (const runtime::TypeError& e) {
        EXPECT_STREQ(e.what(), "unsupported operand type(s) for -: 'str' and 'str'");
    }
    EXPECT_THROW(runtime::add(Value(), 1), runtime::TypeError);
}

TEST(ValueArith, Equality) {
    struct Case {
        Value a, b;
        bool equal;
    };
    DateTime at_utc{2021, 1, 1, 10, 0, 0, 0, 0};
    // 12:00 at an offset of 7200 seconds is 10:00 UTC, the same instant as the one above.
    DateTime same_instant{2021, 1, 1, 12, 0, 0, 0, 7200};
    DateTime naive{2021, 1, 1, 10, 0, 0, 0, std::nullopt};
    // 9007199254740993 is 2^53 + 1, which a double cannot hold. Turning the integer into a double
    // would round it to the other operand and call them equal, so the comparison must be exact.
    // Lists compare item by item, maps regardless of order, and a time without an offset does not
    // equal one with it.
    for (const auto& c : std::vector<Case>{
             {1, 1.0, true}, {true, 1, true}, {false, 0.0, true}, {1, 1.5, false},
             {9007199254740993LL, 9007199254740992.0, false}, {Value(), Value(), true}, {Value(), 0, false},
             {"1", 1, false}, {"a", "a", true}, {List{1, "x"}, List{1.0, "x"}, true}, {List{1}, List{1, 2}, false},
             {Map{{"a", 1}, {"b", 2}}, Map{{"b", 2}, {"a", 1}}, true}, {Map{{"a", 1}}, Map{{"a", 2}}, false},
             {at_utc, same_instant, true}, {at_utc, naive, false},
             {runtime::Date{2021, 1, 1}, runtime::Date{2021, 1, 1}, true}}) {
        SCOPED_TRACE(repr(c.a) + " == " + repr(c.b));
        EXPECT_EQ(c.a == c.b, c.equal);
        // Both directions are tried because mixed kinds could take different paths depending on
        // which side they stand.
        EXPECT_EQ(c.b == c.a, c.equal);
    }
}
