/*
 * Checks how single YAML scalars are typed by loading each as the value of `v:` and comparing its
 * repr, which separates 12 from '12' and a date from its text. One table covers input that must
 * load, including words that look typed but stay strings. The other holds values that match a
 * typed form or carry an explicit tag and yet cannot be converted, which must fail the whole load
 * instead of falling back to a string.
 */
#include <gtest/gtest.h>

#include <vector>

#include "runtime/error.hpp"
#include "runtime/yaml/yaml.hpp"

using runtime::Value;
namespace yaml = runtime::yaml;

// Each scalar is loaded as the value of `v:` and shown as the runtime's repr.
TEST(YamlTyping, PlainScalarsAreTypedAsYaml11) {
    struct Case {
        const char* in;
        const char* repr;
    };
    // A leading 0 means octal (0123_4 is 668) and colons mean base 60 (1:01:02 is 3600 + 60 + 2 =
    // 3662). An integer beyond 64 bits becomes a float. A plain float needs a point, and its
    // exponent a sign, so 1e5 stays text unless tagged !!float. Fractions of a second are cut to
    // microseconds, not rounded. The offset -05:30 is -19,800 seconds, shown as minus one day plus
    // 66,600. A lone `!` leaves typing on, even for a quoted 12.
    for (const auto& [in, out] : std::vector<Case>{
             // null and booleans
             {"", "None"}, {"~", "None"}, {"null", "None"}, {"Null", "None"}, {"NULL", "None"}, {"nULL", "'nULL'"},
             {"yes", "True"}, {"Yes", "True"}, {"YES", "True"}, {"on", "True"}, {"On", "True"}, {"TRUE", "True"},
             {"no", "False"}, {"OFF", "False"}, {"False", "False"}, {"oN", "'oN'"}, {"y", "'y'"}, {"Y", "'Y'"},
             // ints
             {"0", "0"}, {"-0", "0"}, {"+12", "12"}, {"1_000", "1000"}, {"1__0", "10"}, {"012", "10"},
             {"0123_4", "668"}, {"08", "'08'"}, {"0o12", "'0o12'"}, {"0x_1F", "31"}, {"+0x1f", "31"},
             {"0b101", "5"}, {"-0b11", "-3"}, {"0b", "'0b'"}, {"0x", "'0x'"}, {"0_", "0"}, {"1:01:02", "3662"},
             {"-1:30", "-90"}, {"1:5", "65"}, {"999:59", "59999"}, {"0:01:02", "'0:01:02'"}, {"12:60", "'12:60'"},
             {"9223372036854775807", "9223372036854775807"}, {"99999999999999999999", "1e+20"},
             // floats
             {"1.", "1.0"}, {"0.", "0.0"}, {".5", "0.5"}, {"+.5", "'+.5'"}, {"-.5", "'-.5'"}, {"1_2.3_4", "12.34"},
             {"1e5", "'1e5'"}, {"1.0e5", "'1.0e5'"}, {"1.0e+5", "100000.0"}, {"1.0E+5", "100000.0"},
             {"1.e+5", "100000.0"}, {".1e-2", "0.001"}, {"1:20.5", "80.5"}, {".inf", "inf"}, {"-.Inf", "-inf"},
             {"+.INF", "inf"}, {".NaN", "nan"}, {"-.nan", "'-.nan'"}, {"._5", "'._5'"}, {"1.0e+999", "inf"},
             // timestamps
             {"2021-03-04", "datetime.date(2021, 3, 4)"}, {"2021-3-4", "'2021-3-4'"},
             {"2021-3-4 1:02:03", "datetime.datetime(2021, 3, 4, 1, 2, 3)"},
             {"2021-03-04T10:11:12", "datetime.datetime(2021, 3, 4, 10, 11, 12)"},
             {"2021-03-04t10:11:12.5Z", "datetime.datetime(2021, 3, 4, 10, 11, 12, 500000, tzinfo=datetime.timezone.utc)"},
             {"2021-03-04 10:11:12 Z", "datetime.datetime(2021, 3, 4, 10, 11, 12, tzinfo=datetime.timezone.utc)"},
             {"2021-03-04 10:11:12.1234567 +5",
              "datetime.datetime(2021, 3, 4, 10, 11, 12, 123456, "
              "tzinfo=datetime.timezone(datetime.timedelta(seconds=18000)))"},
             {"2021-03-04 10:11:12-05:30",
              "datetime.datetime(2021, 3, 4, 10, 11, 12, "
              "tzinfo=datetime.timezone(datetime.timedelta(days=-1, seconds=66600)))"},
             {"2021-13-4", "'2021-13-4'"}, {"2021-03-04x", "'2021-03-04x'"},
             // texts, and typing words only when plain
             {"'yes'", "'yes'"}, {"\"12\"", "'12'"}, {"|\n  12\n", "'12\\n'"}, {"=", "'='"}, {"<<", "'<<'"},
             {"a b", "'a b'"},
             // standard tags
             {"!!int '12'", "12"}, {"!!bool 'yes'", "True"}, {"!!str 12", "'12'"}, {"!!float '1'", "1.0"},
             {"!!float 1e5", "100000.0"}, {"!!float '-1:30.5'", "-90.5"}, {"!!null x", "None"}, {"!!timestamp 2021-1-2", "datetime.date(2021, 1, 2)"},
             {"! 12", "12"}, {"! '12'", "12"}}) {
        SCOPED_TRACE(in);
        std::string doc = std::string("v: ") + in;
        EXPECT_EQ(repr(yaml::load(doc).at("v")), out);
    }
}

TEST(YamlTyping, ImpossibleTimestampsAndBadTaggedValuesFailTheLoad) {
    // The date 2021-13-01 has the full timestamp form, so its impossible month is an error, while
    // 2021-13-4 in the table above lacks the two-digit day and remains a string. The same goes for
    // hour 24, minute 60 and an offset of 24 hours. The tagged cases show that an explicit tag is
    // a demand: text that does not fit it, or a tag the loader does not support, is refused.
    for (const char* bad : {"2021-02-30", "2021-13-01", "0000-01-01", "2021-02-29 10:00:00", "2021-01-01 24:00:00",
                            "2021-01-01 10:60:00", "2021-01-01 10:00:00 +24", "!!int abc", "!!bool maybe",
                            "!!timestamp tomorrow", "!!float x1", "!!binary aGVsbG8=", "!!python/object:x {}",
                            "!foo 1", "!!set {a}", "!!omap [a: 1]",
                            // base-60 floats with an empty place
                            "!!float ':5'", "!!float '-:5'", "!!float '1::5'", "!!float '5:'", "!!float ':'"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(yaml::load(std::string("v: ") + bad), runtime::ValueError);
    }
    // A real leap day loads, so the refusal of 2021-02-29 above comes from the calendar and not
    // from the day number.
    EXPECT_EQ(repr(yaml::load("v: 2024-02-29").at("v")), "datetime.date(2024, 2, 29)");
}
