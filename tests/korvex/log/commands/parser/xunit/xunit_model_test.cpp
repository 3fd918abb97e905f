/*
 * Checks the in-memory records behind the xUnit reader directly, with no report file. Time texts
 * go through to_timedelta and come back as a duration, as null or as a ValueError. Test cases are
 * seeded with an outcome word and optional texts, then replayed by run() or a suite's get_tr()
 * into a TestResult, where the word picks the list that receives the detail text. The last test
 * reads the joined texts and names straight from a record, with no replay.
 */
#include "korvex/log/commands/parser/xunit/xunit_model.hpp"

#include <gtest/gtest.h>

#include "runtime/error.hpp"

namespace {

using korvex::log::commands::parser::Duration;
using korvex::log::commands::parser::OptText;
using korvex::log::commands::parser::TestCase;
using korvex::log::commands::parser::TestResult;
using korvex::log::commands::parser::TestSuite;
using korvex::log::commands::parser::to_timedelta;

TEST(XunitModel, TimesReadAsWholeSecondDurations) {
    struct Case {
        const char* text;
        const char* want;  // text form; "" for null
    };
    // Fractions are cut toward zero, so "-0.5" is zero and "-1.5" is -1 second. Negative durations
    // borrow a day to keep the clock part positive: -1 second is -1 day plus 23:59:59.
    for (const Case& c : std::initializer_list<Case>{
             {"12.9", "0:00:12"},        {" 3 ", "0:00:03"},         {"-0.5", "0:00:00"},
             {"-1.5", "-1 day, 23:59:59"}, {"1e3", "0:16:40"},      {"9.3e-05", "0:00:00"},
             {"3725", "1:02:05"},         {"90061", "1 day, 1:01:01"}, {"172800", "2 days, 0:00:00"},
             {"+7", "0:00:07"},           {"nan", ""},               {"NaN", ""},
             {"1,234.5", "0:20:34"},      {"12,345,678", "142 days, 21:21:18"}, {"1e-400", "0:00:00"},
         }) {
        SCOPED_TRACE(c.text);
        auto d = to_timedelta(std::string(c.text));
        EXPECT_EQ(d ? d->text() : "", c.want);
    }
    EXPECT_EQ(to_timedelta(std::nullopt), std::nullopt);
    // A zero duration is empty() but still a value, distinct from the null that an absent time
    // gives.
    EXPECT_TRUE(to_timedelta(std::string("-0.5"))->empty());
    // Commas must split off groups of exactly three digits. Overflow is an error although the
    // underflowing "1e-400" reads as zero, and a finite number can still be too large, as 1e16 is.
    for (const char* bad : {"", "abc", "inf", "-Infinity", "1e400", "1,23", "1,2345", "12.5.1", "0x10", "1e", "++1",
                            "nan(1)", ",123", "1234,567", "1e300", "-1e300", "1e16"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(to_timedelta(std::string(bad)), runtime::ValueError);
    }
    // One second short of 1,000,000,000 days: 86400 * 10^9 - 1.
    EXPECT_EQ(to_timedelta(std::string("86399999999999"))->text(), "999999999 days, 23:59:59");
}

TEST(XunitModel, ReplayCountsEachOutcome) {
    auto seeded = [](std::string word, OptText type = {}, OptText message = {}, OptText trace = {}) {
        TestCase record("pkg.mod.Class", "test_x");
        record.seed(std::move(word), std::move(type), std::move(message), std::move(trace));
        return record;
    };
    TestResult success = seeded("success").run();
    EXPECT_EQ(success.testsRun, 1);
    EXPECT_TRUE(success.errors.empty() && success.failures.empty() && success.skipped.empty());

    EXPECT_EQ(seeded("error", "IOError", "disk gone").run().errors.at(0).second, "IOError: disk gone");
    EXPECT_EQ(seeded("fail", {}, {}, "trace").run().failures.at(0).second, "trace");
    EXPECT_EQ(seeded("fail", "T", "m", "t").run().failures.at(0).second, "T: m\n\nt");
    EXPECT_EQ(seeded("skip", {}, "later").run().skipped.at(0).second, "None: later");
    EXPECT_EQ(seeded("skip").run().skipped.at(0).second, "None: None");
    // Outcome words are case-sensitive: an unknown one counts as run but lands in no list.
    TestResult other = seeded("Success").run();
    EXPECT_EQ(other.testsRun, 1);
    EXPECT_TRUE(other.errors.empty() && other.failures.empty() && other.skipped.empty());

    TestResult tr;
    // The caller's result is filled in place and now holds one run, so the suite's five below
    // bring testsRun to 6.
    EXPECT_EQ(&seeded("success").run(tr), &tr);

    TestSuite suite;
    for (const char* word : {"success", "error", "fail", "skip", "fail"}) suite.addTest(seeded(word));
    suite.get_tr(tr);
    EXPECT_EQ(tr.testsRun, 6);
    EXPECT_EQ(tr.errors.size(), 1u);
    EXPECT_EQ(tr.failures.size(), 2u);
    EXPECT_EQ(tr.skipped.size(), 1u);
    // Entries point at the suite's own records, so the suite must outlive any use of them.
    EXPECT_EQ(tr.failures[0].first, &suite.records()[2]);
}

TEST(XunitModel, RecordTexts) {
    TestCase record("pkg.mod.Class", "test_x");
    // Empty message and trace count as absent, leaving no stray ": " or blank line after the type.
    record.seed("fail", "T", "", "");
    EXPECT_EQ(record._textMessage(), std::nullopt);
    EXPECT_EQ(record.alltext(), "T");
    record.seed("fail", "T", std::nullopt, "trace");
    EXPECT_EQ(record.alltext(), "T\n\ntrace");
    EXPECT_EQ(record.stdall(), "");
    record.stdout_ = "out";
    record.stderr_ = "err";
    EXPECT_EQ(record.stdall(), "out\nerr");
    EXPECT_EQ(record.basename(), "Class");
    EXPECT_EQ(TestCase("Plain", "t").basename(), "Plain");
    EXPECT_EQ(record.id(), "pkg.mod.Class.test_x");
    EXPECT_TRUE(record.failed() && record.bad() && !record.good());
}

}  // namespace
