/*
 * Checks how a percent-style format turns a log record into text, and how Formatter adds the time,
 * the exception trace and the stack. Records come from make_record with a fixed creation time and
 * process number, and the zone is set to UTC where a local time could be printed, so the expected
 * strings are exact. A malformed format throws when PercentFormat is constructed, while a missing
 * or wrongly typed field throws only from apply. The last test covers the mapping between level
 * numbers and names.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "runtime/error.hpp"
#include "runtime/logging/formatter.hpp"
#include "runtime/logging/level.hpp"

namespace logging = runtime::logging;

namespace {

logging::LogRecord make_record(std::string_view msg, int level = logging::INFO) {
    logging::RecordArgs args;
    args.name = "fmt.test";
    args.level = level;
    args.msg = msg;
    logging::LogRecord r(args);
    // A quarter second has an exact binary form, so msecs is exactly 250, and printing one decimal
    // meets a tie that rounds to the even digit: .2, not .3.
    r.created = 1714979289.25;  // 2024-05-06T07:08:09.25 UTC
    // 4242 is 1092 in hexadecimal, the text the %x case expects.
    r.process = 4242;
    return r;
}

// The setting belongs to the whole process and stays after the object is gone. tzset makes the C
// library read TZ again.
struct UtcZone {
    UtcZone() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
};

}  // namespace

TEST(PercentFormat, FieldsFlagsWidthPrecision) {
    struct Case {
        const char* fmt;
        const char* want;
    };
    const Case cases[] = {
        {"%(message)s", "hello"},
        {"%(levelname)s:%(name)s", "INFO:fmt.test"},
        {"%%%(levelno)s%%", "%20%"},
        {"[%(levelname)-8s]", "[INFO    ]"},
        {"[%(levelname)8s]", "[    INFO]"},
        {"[%(levelname).2s]", "[IN]"},
        {"%(levelno)05d", "00020"},
        {"%(levelno)+d", "+20"},
        {"%(process)x", "1092"},
        {"%(created).1f", "1714979289.2"},
        {"%(msecs)03d", "250"},
        {"%(levelno)r %(name)r", "20 'fmt.test'"},
        {"%(colour)s", "None"},  // present in the bag with no value
    };
    UtcZone utc;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fmt);
        auto r = make_record("hello");
        // PercentFormat is used here without a Formatter, so message is set by hand; the Formatter
        // tests below give only msg.
        r.message = "hello";
        r.set_attribute("colour", nullptr);
        std::string out;
        logging::PercentFormat(c.fmt).apply(r, out);
        EXPECT_EQ(out, c.want);
    }
}

TEST(PercentFormat, ErrorsNameTheProblem) {
    // In order: no conversion letter, an unclosed name, a lone percent sign at the end, a
    // conversion without a name, and an unknown conversion letter.
    const char* malformed[] = {"%(message)", "%(message", "tail %", "%s", "%(message)y"};
    for (const char* f : malformed) {
        SCOPED_TRACE(f);
        EXPECT_THROW(logging::PercentFormat{f}, runtime::ValueError);
    }
    auto r = make_record("m");
    std::string out;
    try {
        logging::PercentFormat("%(nothere)s").apply(r, out);
        FAIL() << "no error";
    } catch (const runtime::ValueError& e) {
        EXPECT_STREQ(e.what(), "Formatting field not found in record: 'nothere'");
    }
    // The format itself is well formed; the error comes from the text value of name, which %d
    // cannot print as a number.
    EXPECT_THROW(logging::PercentFormat("%(name)d").apply(r, out), runtime::TypeError);
}

// Oversized numbers are refused while the format is parsed, before there is a record. 2147483648
// is one past the largest 32-bit int, but 2000000000 would fit and is refused too, while the
// precision 300 further down is accepted.
TEST(PercentFormat, HostileWidthsAndNumbersAreClearErrors) {
    // Formats come from configuration files: widths past int, or gigabytes of padding.
    for (const char* f : {"%(msg)2147483648s", "%(msg)99999999999999999999s", "%(msg)2000000000s", "%(msg).2147483648s",
                          "%(levelno)2000000000d"}) {
        SCOPED_TRACE(f);
        EXPECT_THROW(logging::PercentFormat{f}, runtime::ValueError);
    }
    struct Case {
        const char* fmt;
        runtime::Value value;
        const char* want;  // nullptr: raises
    };
    // Doubles are cut toward zero, so -2.7 gives -2, and are not limited to 64 bits: 9.3e18 is
    // above the int64 maximum of about 9.22e18, and 1e30 prints the exact value of the nearest
    // double. Infinity and NaN have no integer form and raise. %x and %c take no fractional
    // number, unlike %d.
    const Case cases[] = {
        {"%(v)d", runtime::Value(1e30), "1000000000000000019884624838656"},
        {"%(v)d", runtime::Value(-2.7), "-2"},
        {"%(v)+d", runtime::Value(9.3e18), "+9300000000000000000"},
        {"%(v).300f", runtime::Value(1.0), nullptr},  // only checked for its length below
        {"%(v)d", runtime::Value(HUGE_VAL), nullptr},
        {"%(v)d", runtime::Value(std::nan("")), nullptr},
        {"%(v)x", runtime::Value(-HUGE_VAL), nullptr},
        {"%(v)x", runtime::Value(1.5), nullptr},
        {"%(v)c", runtime::Value(1.5), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fmt);
        auto rec = make_record("m");
        rec.set_attribute("v", c.value);
        std::string text;
        if (std::string_view(c.fmt) == "%(v).300f") {
            logging::PercentFormat(c.fmt).apply(rec, text);
            // One digit, the point and 300 decimals make 302 characters.
            EXPECT_EQ(text.size(), 302u);
        } else if (c.want) {
            logging::PercentFormat(c.fmt).apply(rec, text);
            EXPECT_EQ(text, c.want);
        } else {
            // Matches every error type derived from runtime::Error, so the cases need not agree on
            // which one they raise.
            EXPECT_THROW(logging::PercentFormat(c.fmt).apply(rec, text), runtime::Error);
        }
    }
}

TEST(Formatter, TimeExceptionAndStackPlacement) {
    UtcZone utc;
    std::exception_ptr err;
    try {
        throw runtime::ValueError("bad");
    } catch (...) {
        err = std::current_exception();
    }
    struct Case {
        const char* msg;
        bool with_error;
        const char* stack;
        const char* want;
    };
    const Case cases[] = {
        {"m", false, "", "2024-05-06T07:08:09 m"},
        {"m", true, "", "2024-05-06T07:08:09 m\nTraceback (most recent call last):\nValueError: bad"},
        {"m", true, "stack", "2024-05-06T07:08:09 m\nTraceback (most recent call last):\nValueError: bad\nstack"},
        {"m", false, "stack", "2024-05-06T07:08:09 m\nstack"},
    };
    // This date format has no fraction, so the .25 of the creation time does not appear.
    logging::Formatter f("%(asctime)s %(message)s", "%Y-%m-%dT%H:%M:%S");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        auto r = make_record(c.msg);
        // Without this, exc_info stays null and no trace is printed. An empty stack adds nothing
        // either; when both are present the stack follows the trace, each starting on its own
        // line.
        if (c.with_error) r.exc_info = err;
        r.stack_info = c.stack;
        EXPECT_EQ(f.format(r), c.want);
    }
    // A message ending in a line feed gets no second one before the trace.
    auto r = make_record("m\n");
    r.exc_info = err;
    // A default Formatter prints the message alone, so the result shows just how the line break is
    // handled.
    EXPECT_EQ(logging::Formatter().format(r), "m\nTraceback (most recent call last):\nValueError: bad");
    // Without a date format: date, time and milliseconds.
    auto t = make_record("m");
    EXPECT_EQ(logging::Formatter("%(asctime)s").format(t), "2024-05-06 07:08:09,250");
}

TEST(Levels, NamesBothWays) {
    EXPECT_EQ(logging::get_level_name(logging::WARNING), "WARNING");
    EXPECT_EQ(logging::get_level_name(25), "Level 25");
    // The name is kept for later calls, so the "Level 25" check has to come before this line.
    logging::add_level_name(25, "NOTICE");
    EXPECT_EQ(logging::get_level_name(25), "NOTICE");
    EXPECT_EQ(logging::check_level("NOTICE"), 25);
    EXPECT_EQ(logging::check_level("DEBUG"), 10);
    // Digits are accepted as a number even when no name was added for that level.
    EXPECT_EQ(logging::check_level("15"), 15);
    EXPECT_THROW(logging::check_level("LOUD"), runtime::ValueError);
}
