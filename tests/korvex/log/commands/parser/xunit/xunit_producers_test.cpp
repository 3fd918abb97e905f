// Reports written by the real tools at test time (GoogleTest, Boost.Test, CTest, pytest) and one
// small hand-made Surefire-style report, each read over the result model and served once over HTTP.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "korvex/log/commands/archive/archive.hpp"
#include "korvex/log/commands/parser/core/parser.hpp"
#include "korvex/log/commands/web/server.hpp"
#include "runtime/process/process.hpp"
#include "runtime/text/whitespace.hpp"
#include "support/build_paths.hpp"
#include "support/http_server.hpp"
#include "support/zip_builder.hpp"
#include "xunit_fixture.hpp"
#include "xunit_producer_support.hpp"

namespace {

namespace fs = std::filesystem;
using runtime::Value;
using xunit_test::Parsed;
using xunit_test::tally;
using xunit_test::XunitReader;

using xunit_test::run;

using support::read_file;

// The text of a section's own log in the output log.
std::string own_log(const Parsed& parsed, const Value& section) {
    // The log is read again on each call and cut by byte position, so log_start and log_size have
    // to be offsets into the output log as written. A start past the end makes substr throw, while
    // a size that is too large is quietly cut at the end of the text.
    const std::string log = read_file(parsed.output_log());
    return log.substr(section.at("log_start").as_int(), section.at("log_size").as_int());
}

// The search goes on one character after the start of a match, not after its end, so overlapping
// matches count too: "aa" is found twice in "aaa".
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Stripping comes first because a text that ends in a line break would otherwise give an empty
// last line: "a\nb\n" gives "b". A text of one line is returned whole, and an empty one stays
// empty.
std::string last_line(const std::string& text) {
    std::string_view s = runtime::text::strip(text);
    const auto nl = s.rfind('\n');
    return std::string(nl == std::string_view::npos ? s : s.substr(nl + 1));
}

// One line per section: name, result, the last line of its reason and of its own log text.
std::vector<std::string> outline(const Parsed& parsed) {
    // Turns the results into strings so that a test can compare all of them at once. The reason
    // stands in square brackets and the log in braces, and either part is left out when the
    // section has none, so an unexpected log fails a comparison just as a missing one does. A
    // section whose name and result are both empty comes out as a single space, as in the " "
    // lines expected below.
    std::vector<std::string> lines;
    const std::string log = read_file(parsed.output_log());
    for (const Value& script : parsed.results().at("scripts").as_list()) {
        // The tally reads error/fail/skip/passed/total: "0/1/2/1/4" is one failure, two skips and
        // one pass among four cases. The task id is dumped as JSON, hence the quotes around it in
        // the expected lines.
        lines.push_back("script " + runtime::json::dumps(script.at("meta").at("task_id")) + " " + tally(script.at("summary")));
        for (const Value& s : script.at("sections").as_list()) {
            std::string line = s.at("section_name").as_text() + " " + s.at("result").as_text();
            // find gives a null pointer when the record has no reason, where at could not be used;
            // a reason that is present but empty would still show as "[]".
            if (const Value* reason = s.find("result_reason")) line += " [" + last_line(reason->as_text()) + "]";
            // log_start and log_size are read only for sections whose log lies in the output log.
            // A section without a log of its own gets no braces, as "Adds passed" shows.
            if (s.at("log_file") == Value(parsed.output_log().string())) {
                line += " {" + last_line(log.substr(s.at("log_start").as_int(), s.at("log_size").as_int())) + "}";
            }
            lines.push_back(line);
        }
    }
    return lines;
}

// The keys come in the order in which the record's map is walked. GoogleTestCutMessages compares
// neighbours and whole lists, so the order must not be changed here.
std::vector<std::string> keys_of(const Value& record) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.as_map()) keys.push_back(key);
    return keys;
}

// Gives each test its own pair of directories. Tools run and write in work, while job receives
// nothing but the report as xunit.xml, so sources and other output of a tool never lie beside the
// report that is parsed.
class Producers : public ::testing::Test {
protected:
    support::TempDir tmp;
    // work and job are built from tmp, and members are initialised in the order of their
    // declaration, so tmp has to stay above them.
    fs::path work = tmp.path() / "work";
    fs::path job = tmp.path() / "job";

    // Both directories must exist before a test starts: run() ends its child with status 126 when
    // it cannot change into work, and neither std::ofstream nor copy_file creates a missing
    // directory.
    void SetUp() override {
        fs::create_directories(work);
        fs::create_directories(job);
    }
    // Moves the report into the job directory as xunit.xml and parses it.
    Parsed read(const fs::path& report) {
        // EXPECT rather than ASSERT, because the ASSERT macros return without a value and this
        // method returns a Parsed. When the report is missing, copy_file throws next and so ends
        // the test.
        EXPECT_TRUE(fs::exists(report)) << report;
        // Overwriting lets one test read several reports in turn; without the option a second copy
        // to the same name would be an error.
        fs::copy_file(report, job / "xunit.xml", fs::copy_options::overwrite_existing);
        return xunit_test::parse_dir(job);
    }
};

TEST_F(Producers, GoogleTest) {
    const std::string bin = std::string(KORVEX_TEST_BIN_DIR) + "/xunit-producer-gtest";
    // GoogleTest exits with 1 when a test failed, which this producer does on purpose. The check
    // also tells such a run from one that never started, for which run() returns 126 or 127.
    EXPECT_EQ(run({bin, "--gtest_output=xml:" + (work / "gtest.xml").string()}, work), 1);
    auto parsed = read(work / "gtest.xml");
    // The sum of the two scripts outlined next: 0/1/2/1/4 for "Math" and 0/0/0/2/2 for
    // "Small/Strings" make 0/1/2/3/6.
    EXPECT_EQ(tally(parsed.results().at("summary")), "0/1/2/3/6");
    EXPECT_EQ(outline(parsed), (std::vector<std::string>{
                                   "script \"Math\" 0/1/2/1/4",
                                   " ",
                                   "Adds passed",
                                   // the first check's message; the log ends with the second's
                                   "FailsWithOutput fail [multiplication is off] {subtraction is off}",
                                   "Skipped skip [not on this platform] {not on this platform}",
                                   "DISABLED_Later skip",
                                   "script \"Small/Strings\" 0/0/0/2/2",
                                   " ",
                                   "Length/0 passed",
                                   "Length/1 passed",
                               }));
    // Only the presence of a start time is checked, since its value differs from run to run; a
    // default Value stands for a missing one.
    EXPECT_NE(parsed.results().at("meta").at("start_time"), Value());
    // Both failed checks, in order, each once: GoogleTest writes each as message and as text.
    const std::string log = own_log(parsed, parsed.section(0, 2));
    // Section 2 is "FailsWithOutput", as the unnamed section has index 0 and "Adds" index 1. Two
    // failed checks must give the phrase twice; keeping both the message and the text of each
    // would give four.
    EXPECT_EQ(count(log, "Expected equality of these values:"), 2u) << log;
    // A missing second text would give npos and let this comparison pass, but the outline above
    // already requires "subtraction is off" as the log's last line.
    EXPECT_LT(log.find("multiplication is off"), log.find("subtraction is off")) << log;
}

// A message longer than the few KB a reason keeps is cut at a character's start, and its record
// says so; its own log keeps the whole text from its start. A short one is kept whole, unmarked.
TEST_F(Producers, GoogleTestCutMessages) {
    const std::string bin = std::string(KORVEX_TEST_BIN_DIR) + "/xunit-producer-gtest-long";
    EXPECT_EQ(run({bin, "--gtest_output=xml:" + (work / "gtest.xml").string()}, work), 1);
    auto parsed = read(work / "gtest.xml");
    struct Case {
        const char* name;
        bool cut;
        const char* whole_end;  // the message's last words, which only the log holds when it is cut
    };
    const Case cases[] = {
        {"AllEstablished", true, "line 302: neighbor 10.0.1.52 is Idle, expected Established"},
        {"BannerMatches", true, "expected an empty banner"},
        {"Counted", false, "two neighbors were never counted"},
    };
    // "Counted" has an uncut message, so its keys serve as the pattern for the cut records. They
    // are collected before the loop because "Counted" is the last case there.
    std::vector<std::string> unmarked_keys;
    for (const Value& s : parsed.script(0).at("sections").as_list()) {
        if (s.at("section_name") == Value("Counted")) unmarked_keys = keys_of(s);
    }
    // Starts at 1 to pass over the unnamed section 0. The cases therefore have to be listed in the
    // order of the report, which the name check in the loop enforces.
    size_t index = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Value& s = parsed.section(0, index++);
        ASSERT_EQ(s.at("section_name"), Value(c.name));
        // pick writes "<absent>" for a key that is not there, so a record with a whole message
        // must lack the mark altogether; a mark set to false would fail.
        EXPECT_EQ(xunit_test::pick(s, {"result", "result_reason_cut"}),
                  std::string(R"(result="fail" result_reason_cut=)") + (c.cut ? "true" : "<absent>"));
        std::string reason = s.at("result_reason").as_text();
        const std::string log = own_log(parsed, s);
        EXPECT_EQ(reason.ends_with("\u2026"), c.cut) << reason;
        if (c.cut) {
            // The ellipsis is not part of the message. Its three UTF-8 bytes are taken off so that
            // the rest can be measured and compared with the start of the log.
            reason.resize(reason.size() - std::string_view("\u2026").size());
            EXPECT_LE(reason.size(), 4096u);
            // A UTF-8 character has at most four bytes, so stepping back to a character's start
            // costs at most three of the 4096. The accepted 4091 to 4096 bytes cover that and
            // still catch a cut made far too early.
            EXPECT_GT(reason.size(), 4090u);
            // Nothing else of the record changes: the mark comes right after the reason.
            std::vector<std::string> keys = keys_of(s);
            const auto mark = std::find(keys.begin(), keys.end(), "result_reason_cut");
            // Has to end the test when the mark is missing, because both std::prev and erase below
            // need a real element.
            ASSERT_NE(mark, keys.end());
            EXPECT_EQ(*std::prev(mark), "result_reason");
            keys.erase(mark);
            EXPECT_EQ(keys, unmarked_keys);
        }
        EXPECT_TRUE(log.starts_with(reason)) << log.substr(0, 200);
        EXPECT_NE(log.find(c.whole_end), std::string::npos);
        // Holds in both directions: a cut reason must not contain the message's last words, and a
        // whole one must.
        EXPECT_EQ(reason.find(c.whole_end) != std::string::npos, !c.cut);
    }
}

TEST_F(Producers, BoostTest) {
    const std::string bin = std::string(KORVEX_TEST_BIN_DIR) + "/xunit-producer-boost";
    // The exit status is left unchecked; a run that wrote no report is noticed in read(). With
    // log_level=all Boost.Test reports passed checks too, which is why even "adds" has a log.
    run({bin, "--log_format=JUNIT", "--log_level=all", "--log_sink=" + (work / "boost.xml").string()}, work);
    auto parsed = read(work / "boost.xml");
    // Boost.Test's `tests` leaves the skipped case out: the suites' counts stand.
    EXPECT_EQ(tally(parsed.results().at("summary")), "1/1/1/1/4");
    EXPECT_EQ(outline(parsed), (std::vector<std::string>{
                                   "script \"sample\" 1/1/1/1/4",
                                   " ",
                                   "adds passed {- message: check 1 + 1 == 2 has passed}",
                                   "fails fail [failure] {- line: 12}",
                                   "throws error [unexpected exception] {- line: 18}",
                                   "disabled skip {- reason: 'disabled'}",
                               }));
    // The first failed check is there too, before the second.
    const std::string log = own_log(parsed, parsed.section(0, 2));
    // Must stop the test when the text is missing: find would give npos, the largest size_t, and
    // the order check after it would then pass without a second message.
    ASSERT_NE(log.find("- message: subtraction is off"), std::string::npos) << log;
    EXPECT_LT(log.find("- message: multiplication is off"), log.find("- message: subtraction is off")) << log;
}

TEST_F(Producers, CTest) {
    // A hand-written CTestTestfile.cmake is enough for ctest to run in this directory, without
    // configuring a project. The four entries give one case each of exit 0, a plain failure with
    // exit 3, an exit code declared as a skip, and a disabled test that is not run.
    std::ofstream(work / "CTestTestfile.cmake") << R"(add_test(passes "/bin/sh" "-c" "echo all good")
add_test(fails "/bin/sh" "-c" "echo broken >&2; exit 3")
add_test(skipped "/bin/sh" "-c" "exit 77")
set_tests_properties(skipped PROPERTIES SKIP_RETURN_CODE 77)
add_test(later "/bin/sh" "-c" "exit 0")
set_tests_properties(later PROPERTIES DISABLED TRUE)
)";
    run({"ctest", "--output-junit", (work / "ctest.xml").string()}, work);
    auto parsed = read(work / "ctest.xml");
    // A disabled test is a skip, in the root's counters (skipped and disabled) as in the suite's.
    EXPECT_EQ(tally(parsed.results().at("summary")), "0/1/2/1/4");
    // "fails" wrote only to standard error, and its text still ends up in the log. It has no
    // reason in brackets, whereas the skipped case shows the same words as reason and as log.
    EXPECT_EQ(outline(parsed), (std::vector<std::string>{
                                   "script \"(empty)\" 0/1/2/1/4",
                                   " ",
                                   "passes passed {all good}",
                                   "fails fail {broken}",
                                   "skipped skip [SKIP_RETURN_CODE=77] {SKIP_RETURN_CODE=77}",
                                   "later skip {Disabled}",
                               }));
}

TEST_F(Producers, Pytest) {
    const std::string pytest = runtime::process::find_program("pytest-3");
    // find_program gives an empty path when the tool is not installed; the test then counts as
    // skipped instead of failed.
    if (pytest.empty()) GTEST_SKIP() << "pytest-3 is not installed (scripts/bootstrap installs it)";
    // Covers a pass, a failure with output on both streams, a skip, an error raised in a fixture
    // before the test body, and suite properties. The printed "<things> & more" holds characters
    // that XML has to escape.
    std::ofstream(work / "test_sample.py") << R"(import sys
import pytest

def test_adds():
    assert 1 + 1 == 2

def test_fails():
    print("computing <things> & more")
    sys.stderr.write("warned\n")
    assert 2 * 2 == 5, "multiplication is off"

@pytest.mark.skip(reason="not on this platform")
def test_skipped():
    pass

@pytest.fixture
def broken():
    raise RuntimeError("fixture broke")

def test_errors(broken):
    pass

def test_props(record_testsuite_property):
    record_testsuite_property("script", "tests/test_sample.py --fast")
    record_testsuite_property("owner", "a")
    record_testsuite_property("owner", "b")
)";
    // Switching off the cache provider keeps pytest from leaving a cache directory in work.
    // junit_logging=all puts captured output into the report, without which "warned" could not
    // appear in the outline.
    run({pytest, "-q", "-p", "no:cacheprovider", "-o", "junit_logging=all", "--junitxml=" + (work / "pytest.xml").string(),
         "test_sample.py"},
        work);
    auto parsed = read(work / "pytest.xml");
    // The header fills 80 columns: 33 dashes, the 14 characters of " Captured Err " and 33 dashes.
    // It is the last log line of the skipped and the broken case, which wrote nothing to standard
    // error.
    const std::string kErrHeader = std::string(33, '-') + " Captured Err " + std::string(33, '-');
    EXPECT_EQ(tally(parsed.results().at("summary")), "1/1/1/2/5");
    EXPECT_EQ(outline(parsed), (std::vector<std::string>{
                                   "script \"pytest\" 1/1/1/2/5",
                                   "test_sample.py ",
                                   // pytest writes its capture headers even when nothing was captured
                                   "test_adds passed",
                                   "test_fails fail [assert (2 * 2) == 5] {warned}",
                                   "test_skipped skip [not on this platform] {" + kErrHeader + "}",
                                   "test_errors error [failed on setup with \"RuntimeError: fixture broke\"] {" + kErrHeader + "}",
                                   "test_props passed",
                               }));
    // The "script" property is a command line: from "tests/test_sample.py --fast" the directory
    // goes to path, the file name to name, and the argument to neither.
    EXPECT_EQ(xunit_test::pick(parsed.script(0).at("meta"), {"name", "path"}), R"(name="test_sample.py" path="tests")");
}

TEST_F(Producers, SurefireStyleAggregate) {
    // Hand-made, as Maven Surefire writes one per test class, gathered under testsuites.
    std::ofstream(work / "surefire.xml") << R"(<?xml version="1.0" encoding="UTF-8"?>
<testsuites>
<testsuite xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:noNamespaceSchemaLocation="https://maven.apache.org/surefire/maven-surefire-plugin/xsd/surefire-test-report-3.0.xsd" version="3.0" name="com.example.CalcTest" time="1,204.5" tests="4" errors="1" skipped="1" failures="1">
  <properties>
    <property name="java.version" value="17.0.9"/>
    <property name="user.name" value="builder"/>
  </properties>
  <testcase name="adds" classname="com.example.CalcTest" time="0.003"/>
  <testcase name="divides" classname="com.example.CalcTest" time="0.012">
    <failure message="expected: &lt;2&gt; but was: &lt;3&gt;" type="org.opentest4j.AssertionFailedError"><![CDATA[org.opentest4j.AssertionFailedError: expected: <2> but was: <3>
	at com.example.CalcTest.divides(CalcTest.java:21)
]]></failure>
    <system-out><![CDATA[dividing 6 by 3
]]></system-out>
  </testcase>
  <testcase name="overflows" classname="com.example.CalcTest" time="0.001">
    <error message="boom" type="java.lang.IllegalStateException">java.lang.IllegalStateException: boom</error>
  </testcase>
  <testcase name="later" classname="com.example.CalcTest" time="0">
    <skipped message="not ready"/>
  </testcase>
</testsuite>
</testsuites>
)";
    auto parsed = read(work / "surefire.xml");
    EXPECT_EQ(tally(parsed.results().at("summary")), "1/1/1/1/4");
    // The comma in "1,204.5" groups thousands: 1204.5 seconds are 20 minutes and 4.5 seconds, and
    // the fraction is dropped. The suite's time is found on the unnamed section 0.
    EXPECT_EQ(parsed.section(0, 0).at("run_time"), Value("0:20:04"));
    // Where the element has a text, the reason comes from the message and the log from the text,
    // as for "overflows". "later" has only a message, which therefore serves as both. For
    // "divides" the output follows the stack trace and so supplies the last line.
    EXPECT_EQ(outline(parsed), (std::vector<std::string>{
                                   "script \"com.example.CalcTest\" 1/1/1/1/4",
                                   " ",
                                   "adds passed",
                                   "divides fail [expected: <2> but was: <3>] {dividing 6 by 3}",
                                   "overflows error [boom] {java.lang.IllegalStateException: boom}",
                                   "later skip [not ready] {not ready}",
                               }));
}

// The archive as the viewer meets it: a zip file, the registry walk, the HTTP answers.
TEST_F(Producers, ServedOverHttp) {
    // Has to come before the server is built: here the viewer must recognise the format on its
    // own, which the check of result_format below confirms.
    korvex::log::commands::parser::init();
    const std::string bin = std::string(KORVEX_TEST_BIN_DIR) + "/xunit-producer-gtest";
    run({bin, "--gtest_output=xml:" + (work / "gtest.xml").string()}, work);
    const fs::path zip = tmp.path() / "gtest.zip";
    // The second file is no report; the archive must still be taken for an xunit one with it
    // inside.
    support::ZipBuilder().file("xunit.xml", read_file(work / "gtest.xml")).file("notes.txt", "n").write(zip.string());

    using korvex::log::commands::Archive;
    using korvex::log::commands::ArchiveCatalog;
    using korvex::log::commands::LogViewerServer;
    LogViewerServer::Options options{
        .archive = std::make_shared<Archive>(zip),
        .latest = true,
        .make_catalog =
            [] {
                return std::make_unique<ArchiveCatalog>([](const fs::path& p) { return std::make_shared<Archive>(p); },
                                                        /*index=*/false);
            },
        .static_dir = tmp.path(),
    };
    LogViewerServer server(options);
    // served is built on server, so server is declared first and, as locals are destroyed in
    // reverse order, is still there when served is torn down.
    support::ServedApp served(server);
    const std::string base = "/private/v1/standalone/results/" + server.res_uuid.value_or("");

    auto answer = support::http_get(served.port(), base);
    // Stops here on a wrong status and prints the body, since anything but the expected JSON would
    // make the parsing below fail with a less useful message.
    ASSERT_EQ(answer.status, 200) << answer.body;
    Value results = runtime::json::loads(answer.body);
    EXPECT_EQ(results.at("meta").at("result_format"), Value("xunit"));
    EXPECT_EQ(tally(results.at("summary")), "0/1/2/3/6");
    EXPECT_EQ(results.at("scripts").size(), 2u);
    // The same producer as in the GoogleTest test, so index 2 of the first script is again
    // "FailsWithOutput".
    const Value& failed = results.at("scripts")[0].at("sections")[2];
    EXPECT_EQ(failed.at("result"), Value("fail"));

    // The log is requested with the id that the results answer gave for the section, which checks
    // that the two answers fit together as a viewer uses them.
    auto log = support::http_get(served.port(), base + "/sections/" + failed.at("id").as_text() + "/log");
    ASSERT_EQ(log.status, 200) << log.body;
    Value page = runtime::json::loads(log.body);
    EXPECT_NE(page.at("file_content").as_text().find("Expected equality of these values:"), std::string::npos)
        << log.body;
}

}  // namespace
