/*
 * Checks how xunit XML becomes a job's results: a summary, meta data, and one script for each
 * top-level suite, whose sections are the suite itself and then its nested suites and test cases
 * in document order. Documents are written inline and mostly go through `parse_text`; `tally` and
 * `pick` shorten the values to one line for comparison. Texts of failures and captured output land
 * in one output log, which sections point into by start and size. Other checks drive `XunitReader`
 * directly, to hold the conversion of suites as they end against that of the whole reading.
 */
#include <gtest/gtest.h>


#include "runtime/error.hpp"
#include "runtime/logging/logging.hpp"
#include "support/log_capture.hpp"
#include "support/made_dir_names.hpp"
#include "xunit_fixture.hpp"

namespace {

using runtime::Value;
using xunit_test::parse_text;
using xunit_test::pick;
using xunit_test::tally;
using xunit_test::XunitReader;

// Suite "one" holds one test case of each outcome, 1/1/1/1/4 in the order of `tally`, and suite
// "two" holds two that pass, so the suites together give 1/1/1/3/6. The %s takes the root's
// attributes.
const char* const kTwoSuites = R"(<testsuites %s>
  <testsuite name="one"><testcase name="ok"/><testcase name="err"><error message="boom"/></testcase>
    <testcase name="bad"><failure message="no"/></testcase><testcase name="later"><skipped/></testcase></testsuite>
  <testsuite name="two"><testcase name="a"/><testcase name="b"/></testsuite></testsuites>)";

std::string two_suites(const std::string& root_attributes) {
    std::string xml = kTwoSuites;
    xml.replace(xml.find("%s"), 2, root_attributes);
    return xml;
}

// The root's counters are used only when its tests count equals the number of test cases found,
// here 6. Passes are then what remains: with errors 3, failures 4 and the suites' one skip, 6 - 3
// - 4 - 1 gives -2, which is kept and not raised to zero.
TEST(XunitConversion, JobSummaryFromTheSuitesOrAMatchingRoot) {
    struct Case {
        std::string root;
        std::string want;  // error/fail/skip/pass/total
    };
    for (const Case& c : std::vector<Case>{
             {"", "1/1/1/3/6"},
             {R"(failures="5")", "1/1/1/3/6"},                          // no tests: the root is not read
             {R"(tests="6" errors="0" failures="2" skip="3")", "0/2/3/1/6"},  // a matching root stands
             {R"(tests="6" errors="3" failures="4")", "3/4/1/-2/6"},    // absent counters come from the suites
             {R"(tests="6" skipped="2")", "1/1/2/2/6"},                 // skipped is read where skip is absent
             {R"(tests="6" skip="0" skipped="2")", "1/1/0/4/6"},
             {R"(tests="6" skipped="x")", "1/1/1/3/6"},
             {R"(tests="10" errors="1" failures="2")", "1/1/1/3/6"},   // counts of other test cases
             {R"(tests=" +6 ")", "1/1/1/3/6"},
         }) {
        SCOPED_TRACE(c.root);
        support::TempDir tmp;
        auto parsed = parse_text(tmp, two_suites(c.root));
        EXPECT_EQ(tally(parsed.results().at("summary")), c.want);
        EXPECT_EQ(parsed.results().at("summary").at("applicable_tasks"), parsed.results().at("summary").at("total_tasks"));
        // The scripts' own summaries come from their suites' test cases, so they stay the same
        // whatever the root says.
        EXPECT_EQ(tally(parsed.script(0).at("summary")), "1/1/1/1/4");
        EXPECT_EQ(tally(parsed.script(1).at("summary")), "0/0/0/2/2");
    }
    // A tests, errors or failures value that is no whole number fails the parse, even an empty
    // one. The unreadable skipped="x" above is milder: the suites' count takes its place.
    for (const char* bad : {R"(tests="3.0")", R"(tests="6" errors="")", R"(tests="6" failures="two")"}) {
        SCOPED_TRACE(bad);
        support::TempDir tmp;
        EXPECT_THROW(parse_text(tmp, two_suites(bad)), runtime::ValueError);
    }
}

TEST(XunitConversion, JobMeta) {
    support::TempDir tmp;
    // Each value has its own rule for choosing among suites. The submitter is the first that is
    // not empty, so "sam" and neither the blank of suite "a" nor "kim"; the start is the first
    // timestamp, T1; the stop is the last stop_time, B. The root's 3725.9 seconds lose their
    // fraction and read 1:02:05.
    auto parsed = parse_text(tmp, R"(<testsuites time="3725.9">
      <testsuite name="a"><properties><property name="submitter" value=""/><property name="stop_time" value="A"/></properties></testsuite>
      <testsuite name="b" timestamp="T1"><properties><property name="submitter" value="sam"/></properties></testsuite>
      <testsuite name="c" timestamp="T2"><properties><property name="submitter" value="kim"/><property name="stop_time" value="B"/></properties></testsuite>
    </testsuites>)");
    const Value& meta = parsed.results().at("meta");
    // The keys are compared as a list, so their order counts as well as their presence.
    std::vector<std::string> keys;
    for (const auto& [k, v] : meta.as_map()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"suite_name", "result_id", "result_format", "submitter", "testbed",
                                              "run_time", "start_time", "stop_time", "tovk_tree", "exec_host",
                                              "archive_location", "job", "related_id", "component", "branch",
                                              "created_by", "meta_info"}));
    EXPECT_EQ(pick(meta, {"submitter", "run_time", "start_time", "stop_time", "result_format", "job", "component"}),
              R"(submitter="sam" run_time="1:02:05" start_time="T1" stop_time="B" result_format="xunit" job="" component="N/A")");
    EXPECT_EQ(meta.at("archive_location"), Value((tmp.path() / "job.zip").string()));
    std::vector<std::string> order;
    for (const auto& [k, v] : parsed.results().as_map()) order.push_back(k);
    EXPECT_EQ(order, (std::vector<std::string>{"summary", "meta", "scripts"}));

    struct Case {
        const char* time;
        const char* want;
    };
    // "00:00:00" stands for a time that is absent or not a number, while a time that was read has
    // a single hour digit: 0 and 0.4 both give "0:00:00". 90000 seconds are 86400 + 3600, so one
    // day and one hour.
    for (const Case& c : std::initializer_list<Case>{{"", "00:00:00"}, {R"(time="0")", "0:00:00"},
                                                     {R"(time="0.4")", "0:00:00"}, {R"(time="90000")", "1 day, 1:00:00"},
                                                     {R"(time="nan")", "00:00:00"}}) {
        SCOPED_TRACE(c.time);
        support::TempDir t;
        auto p = parse_text(t, std::string("<testsuites ") + c.time + "/>");
        EXPECT_EQ(p.results().at("meta").at("run_time"), Value(c.want));
        EXPECT_EQ(pick(p.results().at("meta"), {"start_time", "stop_time", "submitter"}),
                  R"(start_time=null stop_time=null submitter="")");
        // A root without suites is no error: it gives an empty list of scripts, with null start
        // and stop times.
        EXPECT_EQ(p.results().at("scripts").size(), 0u);
    }
}

TEST(XunitConversion, SectionsIdsParentsAndScriptMeta) {
    support::TempDir tmp;
    // Only the first word of the script property is the path, so "--count 3" is dropped; its last
    // slash then splits it into "suites/net" and "ping.py". The second suite has neither name nor
    // timestamp, to show which fields become null.
    auto parsed = parse_text(tmp, R"(<testsuites>
      <testsuite name="one" timestamp="T" time="0"><properties><property name="script" value="suites/net/ping.py --count 3"/>
        <property name="stop_time" value="E"/><property name="log" value="logs/one.log"/></properties>
        <testcase name="a" time="2.7"/><testcase name="b"><failure message="m">t</failure></testcase></testsuite>
      <testsuite><properties><property name="script" value="solo.py"/></properties><testcase name="c"/><testcase name="d"><error/></testcase></testsuite>
    </testsuites>)");
    const std::vector<const char*> keys = {"id", "sequence_number", "parent_id", "parents", "section_type", "section_id",
                                           "section_name", "result", "run_time", "log_file", "log_start", "log_size",
                                           "source_file", "start_time", "stop_time"};
    // Writes the listed fields of a section as JSON, which keeps null, an empty string and a
    // number apart in the expected texts. Index 0 of a script is the suite's own section, and its
    // test cases follow from 1.
    auto row = [&](size_t s, size_t i) {
        std::string out;
        for (const char* key : keys) out += std::string(key) + "=" + runtime::json::dumps(parsed.section(s, i).at(key)) + " ";
        return out;
    };
    // The suite's time="0" gives the "00:00:00" of a missing time here, unlike a zero on the root,
    // which is written "0:00:00".
    EXPECT_EQ(row(0, 0), R"(id="1" sequence_number=1 parent_id=null parents=[] section_type="testscript" section_id="one" section_name="ping.py" result="" run_time="00:00:00" log_file="logs/one.log" log_start=0 log_size=-1 source_file="suites/net/ping.py" start_time="T" stop_time="E" )");
    // A test case takes the log and the source file of its suite, but not its start and stop
    // times, which stay null. Its 2.7 seconds are cut to 2.
    EXPECT_EQ(row(0, 1), R"(id="2" sequence_number=2 parent_id="1" parents=[1] section_type="testcase" section_id="a" section_name="a" result="passed" run_time="0:00:02" log_file="logs/one.log" log_start=0 log_size=-1 source_file="suites/net/ping.py" start_time=null stop_time=null )");
    // The first 90 characters end right after section_id. That leaves out the log fields, which
    // differ for this case because its failure has a text of its own.
    EXPECT_EQ(row(0, 2).substr(0, 90), R"(id="3" sequence_number=3 parent_id="1" parents=[1] section_type="testcase" section_id="b" )");
    // Numbering runs on across suites: the first took 1 to 3, so the second suite is 4 and its
    // test cases are 5 and 6.
    EXPECT_EQ(row(1, 0), R"(id="4" sequence_number=4 parent_id=null parents=[] section_type="testscript" section_id=null section_name="solo.py" result="" run_time="00:00:00" log_file="" log_start=0 log_size=-1 source_file="solo.py" start_time=null stop_time=null )");
    EXPECT_EQ(pick(parsed.section(1, 2), {"id", "parent_id", "parents", "result"}),
              R"(id="6" parent_id="4" parents=[4] result="error")");
    EXPECT_EQ(pick(parsed.section(0, 2), {"result", "result_reason", "description"}),
              R"(result="fail" result_reason="m" description="Test Case Section")");
    // `pick` writes <absent> for a key the section does not hold, so a passing test case has no
    // reason at all, not an empty one.
    EXPECT_EQ(pick(parsed.section(0, 1), {"result_reason", "steps", "source_line"}), R"(result_reason=<absent> steps="" source_line=0)");
    EXPECT_EQ(pick(parsed.script(0).at("meta"), {"task_id", "name", "path"}),
              R"(task_id="one" name="ping.py" path="suites/net")");
    EXPECT_EQ(pick(parsed.script(1).at("meta"), {"task_id", "name", "path"}), R"(task_id=null name="solo.py" path="")");
    // The number left in the reader is the last one given out, and the dictionary holds one entry
    // for each of the six sections.
    EXPECT_EQ(parsed.reader->_sequence_number, 6);
    ASSERT_TRUE(parsed.reader->sections_dict);
    EXPECT_EQ(parsed.reader->sections_dict->size(), 6u);

    struct Path {
        const char* script;
        const char* name;
        const char* path;
    };
    // Edge cases of the split: a script directly under the root keeps "/" as its path, doubled
    // slashes before the name are dropped, a trailing slash leaves the name empty, and a leading
    // blank or a tab separates words.
    for (const Path& p : std::initializer_list<Path>{{"/x.py", "x.py", "/"}, {"a//b.py", "b.py", "a"},
                                                     {"dir/", "", "dir"}, {"  a/b\tc", "b", "a"}}) {
        SCOPED_TRACE(p.script);
        support::TempDir t;
        auto parsed2 = parse_text(t, std::string(R"(<testsuite><properties><property name="script" value=")") + p.script +
                                         R"("/></properties></testsuite>)");
        EXPECT_EQ(parsed2.script(0).at("meta").at("name"), Value(p.name));
        EXPECT_EQ(parsed2.script(0).at("meta").at("path"), Value(p.path));
    }
    support::TempDir t;
    // A value of blanks only has no first word to take, and the parse fails with
    // `std::out_of_range`. Tests further down use this to make a conversion fail.
    EXPECT_THROW(parse_text(t, R"(<testsuite><properties><property name="script" value="  "/></properties></testsuite>)"),
                 std::out_of_range);
}

using support::read_file;

TEST(XunitConversion, FailureTextsAndOutputBecomeSectionLogs) {
    support::TempDir tmp;
    auto parsed = parse_text(tmp, R"(<testsuite name="S"><system-out>suite says</system-out>
      <testcase name="ok"/>
      <testcase name="noisy"><system-out>hello</system-out></testcase>
      <testcase name="bad"><failure type="AssertionError" message="1 != 2">trace line</failure><system-err>oops</system-err></testcase>
    </testsuite>)");
    const std::string log = read_file(parsed.output_log());
    auto text_of = [&](const Value& section) {
        if (section.at("log_file") != Value(parsed.output_log().string())) return std::string("<none>");
        return log.substr(section.at("log_start").as_int(), section.at("log_size").as_int());
    };
    EXPECT_EQ(text_of(parsed.section(0, 0)), "----- system-out -----\nsuite says\n");
    EXPECT_EQ(text_of(parsed.section(0, 1)), "<none>");
    EXPECT_EQ(text_of(parsed.section(0, 2)), "----- system-out -----\nhello\n");  // passed, and said so
    // The order within a section is the failure's type and message, a blank line, its text, and
    // then the captured streams, each under a heading line.
    EXPECT_EQ(text_of(parsed.section(0, 3)), "AssertionError: 1 != 2\n\ntrace line\n----- system-err -----\noops\n");
    EXPECT_EQ(parsed.section(0, 3).at("result_reason"), Value("1 != 2"));
    // Read back through the section view, as the web service does.
    auto view = parsed.reader->get_section("4");
    // Section "4" is the test case "bad": the suite has id 1, "ok" 2 and "noisy" 3.
    ASSERT_TRUE(view);
    Value page = support::run_loop(view->read_logs(0, 1000));
    EXPECT_EQ(runtime::json::dumps(page.at("file_content")), R"("AssertionError: 1 != 2\n\ntrace line\n----- system-err -----\noops\n")");
    // Nothing to show, no file; no temporary left behind either way, and nothing written among
    // the archive's files.
    EXPECT_EQ(support::names_but_mark(tmp.path()), std::vector<std::string>{"xunit.xml"});
    support::TempDir quiet;
    auto quiet_parsed = parse_text(quiet, R"(<testsuite name="S"><testcase name="ok"/></testsuite>)");
    EXPECT_TRUE(support::empty_but_mark(quiet_parsed.archive->own_dir()));
}

TEST(XunitConversion, TextsOverTheStreamingCapLoadWhole) {
    support::TempDir tmp;
    // 11 MiB of output, more than the streaming read accepts, as the last check of this test
    // shows. The parse has to succeed by another way.
    const std::string big(11 << 20, 'o');
    auto parsed = parse_text(tmp, "<testsuite name='S'><testcase name='a'><failure message='m'/><system-out>" + big +
                                      "</system-out></testcase></testsuite>");
    EXPECT_EQ(parsed.section(0, 1).at("result"), Value("fail"));
    // The 26 extra bytes are the message line "m" with its newline (2), the heading line "-----
    // system-out -----" with its newline (23) and the newline that ends the output (1).
    EXPECT_EQ(parsed.section(0, 1).at("log_size").as_int(), static_cast<int64_t>(big.size() + 26));
    EXPECT_FALSE(XunitReader(*parsed.archive).read_streaming((tmp.path() / "xunit.xml").string()));
}

TEST(XunitConversion, LogPropertiesLeadingOutsideTheArchiveGiveNoLog) {
    support::TempDir tmp;
    tmp.write("outside.log", "secret\n");
    for (const char* log : {"../outside.log", "/etc/passwd"}) {
        SCOPED_TRACE(log);
        auto parsed = parse_text(tmp, std::string(R"(<testsuite name="S"><properties><property name="log" value=")") + log +
                                          R"("/></properties><testcase name="a"/></testsuite>)");
        // Section 2 is the test case, which gets its log from the suite's property. The parse
        // accepts the property, and the view exists; it is reading the log that raises.
        auto view = parsed.reader->get_section("2");
        try {
            support::run_loop(view->read_logs(0, 100));
            ADD_FAILURE() << "read a log outside the archive";
        } catch (const runtime::Error& e) {
            EXPECT_EQ(std::string(e.what()), "Section 2 doesn't have a logfile.");
        }
    }
}

// The parse converts each suite as it ends; the result and the log are those of converting the
// whole reading, and a document it cannot take leaves nothing behind for the other readings.
TEST(XunitConversion, SuitesConvertedAsTheyEndMatchTheWholeConversion) {
    auto handler = std::make_shared<support::CapturingHandler>();
    auto& logger = runtime::logging::get_logger("korvex.log.commands.parser.xunit_reader");
    // The handler is added before either reader runs, so the count of lines further down covers
    // both.
    logger.add_handler(handler);
    support::TempDir tmp;
    const std::string path = tmp.write("xunit.xml", R"(<testsuites tests="5" time="12.5">
      <testsuite name="one" timestamp="T"><properties><property name="script" value="a/b.py"/><property name="o" value="1"/>
        <property name="o" value="2"/><property name="submitter" value="sam"/></properties><system-out>said</system-out>
        <testcase name="ok" time="1.5"><system-out>quiet</system-out></testcase><testcase name="bad"><failure type="E" message="m">trace</failure><system-out>out</system-out></testcase>
        <testsuite name="inner"><testcase name="deep"><skipped message="later"/></testcase></testsuite></testsuite>
      <testsuite name="two"><testcase name="x" status="notrun"/><testcase name="y"><error message="boom"/><system-err>e</system-err></testcase></testsuite>
    </testsuites>)");
    korvex::test::DirArchive archive(tmp.path(), tmp.path() / "job.zip");
    XunitReader events(archive);
    ASSERT_TRUE(events.read_and_convert_events(path));
    // The log has to be read now: the second reader works on the same archive and its log is read
    // from the same path below, so a later read would compare the second log with itself.
    const std::string events_log = read_file(xunit_test::output_log(archive));
    XunitReader whole(archive);
    // The other side of the comparison: the document is read to its end first, and only then is
    // everything converted in one call.
    auto read = whole.read_streaming(path);
    ASSERT_TRUE(read);
    whole.organize_result(read->root, read->suites, "xunit");
    EXPECT_EQ(runtime::json::dumps(events.results), runtime::json::dumps(whole.results));
    EXPECT_EQ(events._sequence_number, whole._sequence_number);
    EXPECT_EQ(events_log, read_file(xunit_test::output_log(archive)));
    EXPECT_EQ(handler->lines().size(), 2u);  // the repeated property, once per reading

    // Carriage returns of a CDATA section, which the parser hands on as they are, are taken too.
    {
        support::TempDir t;
        korvex::test::DirArchive a(t.path(), t.path() / "job.zip");
        const std::string crlf = t.write("xunit.xml", "<testsuite><testcase name='a'><failure><![CDATA[x\r\ny]]></failure></testcase></testsuite>");
        XunitReader reader(a);
        ASSERT_TRUE(reader.read_and_convert_events(crlf));
        EXPECT_EQ(read_file(xunit_test::output_log(a)), "x\ny\n");
    }

    // Refused: a document type declaration, a fault of the reading, a fault of the conversion.
    for (const char* xml : {R"(<!DOCTYPE testsuite><testsuite name="S"><testcase name="a"/></testsuite>)",
                            R"(<testsuite><properties><property name="o" value="1"/><property name="o" value="2"/></properties>
                                 <testcase name="a"><failure>t</failure></testcase><testcase/></testsuite>)",
                            R"(<testsuites><testsuite><properties><property name="o" value="1"/><property name="o" value="2"/>
                                 </properties><testcase name="a"><failure>t</failure></testcase></testsuite>
                                 <testsuite><properties><property name="script" value=" "/></properties></testsuite></testsuites>)"}) {
        SCOPED_TRACE(xml);
        support::TempDir t;
        korvex::test::DirArchive a(t.path(), t.path() / "job.zip");
        XunitReader reader(a);
        // Starting from 7 tells a number that is put back from one that is merely reset to zero.
        reader._sequence_number = 7;
        EXPECT_FALSE(reader.read_and_convert_events(t.write("xunit.xml", xml)));
        EXPECT_EQ(runtime::json::dumps(reader.results), "{}");
        EXPECT_EQ(reader._sequence_number, 7);
        EXPECT_EQ(support::names_but_mark(t.path()), std::vector<std::string>{"xunit.xml"});
        EXPECT_TRUE(support::empty_but_mark(a.own_dir()));
    }
    // The refused documents repeat the property "o" as well, yet the count is still two: a refused
    // reading logs nothing about it, which leaves the message to the reading that takes its place.
    EXPECT_EQ(handler->lines().size(), 2u);
    logger.remove_handler(handler.get());
}

// Many test cases queued for conversion when it fails: the reading is not left waiting, and the
// parse raises what the whole reading raises.
TEST(XunitConversion, AFailedConversionReleasesTheReading) {
    // The blank script makes the conversion of the very first suite fail, while 39 more suites of
    // 1000 test cases are still to be read. This string already opens that suite, which is why the
    // loop adds an opening tag only from the second on.
    std::string xml = R"(<testsuites><testsuite><properties><property name="script" value=" "/></properties>)";
    for (int s = 0; s < 40; ++s) {
        if (s > 0) xml += "<testsuite>";
        for (int t = 0; t < 1000; ++t) xml += "<testcase name='t" + std::to_string(t) + "'/>";
        xml += "</testsuite>";
    }
    xml += "</testsuites>";
    support::TempDir tmp;
    // A reading left waiting would show as a test that never ends, not as a failed expectation.
    EXPECT_THROW(parse_text(tmp, xml), std::out_of_range);
}

// Every outcome element of a test case shows in its log, in document order, each text once;
// the first message is the reason, cut when long (the log keeps it whole).
TEST(XunitConversion, EveryOutcomeInTheLogTheFirstMessageTheReason) {
    struct Case {
        const char* what;
        std::string testcase;  // children of the test case
        const char* result;
        std::string reason;  // "<absent>" when none
        std::string log;
    };
    // The two-byte character takes bytes 4096 and 4097, so a cut after 4096 bytes would split it.
    // The expected reason keeps the 4095 bytes before it and adds a mark of the cut.
    const std::string long_message = std::string(4095, 'x') + "\xC3\xA9 and more";
    // In the log a type goes before the message as "F: first", or stands alone when there is no
    // message, and a blank line parts it from the text. A message that the text already begins
    // with is not written again, and the empty skipped element adds nothing.
    const std::vector<Case> cases = {
        {"two failures", R"(<failure message="first" type="F">one</failure><failure message="second">two</failure>)",
         "fail", "first", "F: first\n\none\nsecond\n\ntwo\n"},
        {"a message the text repeats", "<failure message=\"a.cpp:1&#x0A;wrong\">a.cpp:1\nwrong\n</failure>", "fail",
         "a.cpp:1\nwrong", "a.cpp:1\nwrong\n"},
        {"the last element decides, the first message is the reason",
         R"(<failure message="m1">t1</failure><skipped/><error type="E">boom</error>)", "error", "m1",
         "m1\n\nt1\nE\n\nboom\n"},
        {"no message: no reason", R"(<failure>t</failure>)", "fail", "<absent>", "t\n"},
        {"a long message is cut at a character", "<failure message=\"" + long_message + "\"/>", "fail",
         std::string(4095, 'x') + "\xE2\x80\xA6", long_message + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        support::TempDir tmp;
        auto parsed = parse_text(tmp, R"(<testsuite name="S"><testcase name="a">)" + c.testcase + "</testcase></testsuite>");
        const Value& section = parsed.section(0, 1);
        EXPECT_EQ(section.at("result"), Value(c.result));
        // `find` gives a null pointer for a missing key, which keeps "no reason" apart from an
        // empty reason.
        const Value* reason = section.find("result_reason");
        EXPECT_EQ(reason ? reason->as_text() : "<absent>", c.reason);
        const std::string log = read_file(parsed.output_log());
        EXPECT_EQ(log.substr(section.at("log_start").as_int(), section.at("log_size").as_int()), c.log);
    }
}

// A suite that names its task log keeps it, except for the test cases with texts of their own
// (why they failed, what they wrote, also a passing one's output): those show what happened.
TEST(XunitConversion, OwnFailureTextsOverTheSuitesTaskLog) {
    support::TempDir tmp;
    auto parsed = parse_text(tmp, R"(<testsuite name="S"><properties><property name="log" value="task.log"/></properties>
      <system-out>suite output</system-out>
      <testcase name="ok"><system-out>passing output</system-out></testcase>
      <testcase name="bad"><failure message="m">trace</failure></testcase>
      <testcase name="output only"><error/><system-out>out</system-out></testcase>
      <testcase name="silent"><failure/></testcase>
      <testcase name="later"><skipped message="not now"/></testcase></testsuite>)");
    std::vector<std::string> logs;
    const std::string own = parsed.output_log().string();
    for (const Value& section : parsed.script(0).at("sections").as_list()) {
        std::string row = pick(section, {"section_name", "log_file", "log_start"});
        // The output log's path differs between runs, so a fixed word takes its place before the
        // rows are compared.
        if (const size_t at = row.find(own); at != std::string::npos) row.replace(at, own.size(), "<own log>");
        logs.push_back(row);
    }
    // The starts follow from the texts written. "ok" has a heading line of 23 bytes and "passing
    // output" with its newline, 15, so "bad" starts at 38; its "m", blank line and "trace" take 9,
    // so the next starts at 47. The suite's own output is not in the log, as "ok" starts at 0. An
    // empty failure and a skip's message do not count as texts of their own, so those two keep
    // task.log.
    EXPECT_EQ(logs, (std::vector<std::string>{
                        R"(section_name="" log_file="task.log" log_start=0)",
                        R"(section_name="ok" log_file="<own log>" log_start=0)",
                        R"(section_name="bad" log_file="<own log>" log_start=38)",
                        R"(section_name="output only" log_file="<own log>" log_start=47)",
                        R"(section_name="silent" log_file="task.log" log_start=0)",
                        R"(section_name="later" log_file="task.log" log_start=0)",
                    }));
}

// Without a root time the job's run time is the sum of its suites' times.
TEST(XunitConversion, RunTimeOfTheSuitesWhenTheRootHasNone) {
    auto handler = std::make_shared<support::CapturingHandler>();
    auto& logger = runtime::logging::get_logger("korvex.log.commands.parser.xunit_reader");
    logger.add_handler(handler);
    struct Case {
        const char* root;
        const char* times[3];  // of three suites; null: none
        const char* want;
    };
    // The sum is taken before the fraction is dropped: 1.5 + 2.7 is 4.2 and gives 4 seconds, where
    // cutting each first would give 3. When at least one suite time is readable the result is a
    // real time, "0:00:00" for 0.2, and not the "00:00:00" of nothing to sum.
    for (const Case& c : std::initializer_list<Case>{
             {"", {"1.5", "2.7", nullptr}, "0:00:04"},           // summed before whole seconds are taken
             {"", {nullptr, nullptr, nullptr}, "00:00:00"},      // nothing to sum
             {"", {"0.2", "nan", "x"}, "0:00:00"},               // the readable ones
             {R"(time="7")", {"1", "1", "1"}, "0:00:07"},        // the root's stands
             {R"(time="0,5")", {"3600", "60", nullptr}, "1:01:00"},  // an unreadable root's does not
         }) {
        SCOPED_TRACE(std::string(c.root) + " " + (c.times[0] ? c.times[0] : "-"));
        std::string xml = std::string("<testsuites ") + c.root + ">";
        for (const char* time : c.times)
            xml += std::string("<testsuite") + (time ? std::string(" time=\"") + time + "\"" : "") + "/>";
        xml += "</testsuites>";
        support::TempDir tmp;
        EXPECT_EQ(parse_text(tmp, xml).results().at("meta").at("run_time"), Value(c.want));
    }
    // Removed before the assertion below, which returns from the test when it fails and would
    // otherwise leave the handler on the logger.
    logger.remove_handler(handler.get());
    // An assertion and not an expectation, since the next line takes the second entry. The "nan"
    // time is left out of the sum without a line of its own.
    ASSERT_EQ(handler->lines().size(), 2u);  // "x", "0,5"
    EXPECT_NE(handler->lines()[1].find("The results' time '0,5' is unreadable"), std::string::npos) << handler->lines()[1];
}

// A nested suite is a section of its own within its top-level suite's script, and holds its
// test cases; the script's summary counts them all.
TEST(XunitConversion, NestedSuitesAreSections) {
    support::TempDir tmp;
    // Suites and test cases are mixed on purpose: "top" comes after the nested suite "A" and
    // before "B", and two test cases share the name "one" in different suites.
    auto parsed = parse_text(tmp, R"(<testsuites><testsuite name="dir"><properties><property name="log" value="t.log"/></properties>
      <testsuite name="A" timestamp="T" time="61"><testcase name="one"/><testsuite name="A::data"><testcase name="d1"><failure/></testcase></testsuite></testsuite>
      <testcase name="top"/><testsuite name="B"><testcase name="one"><skipped/></testcase></testsuite><testsuite name="empty"/></testsuite></testsuites>)");
    std::vector<std::string> rows;
    for (const Value& section : parsed.script(0).at("sections").as_list())
        rows.push_back(pick(section, {"id", "section_type", "section_name", "section_id", "parent_id", "parents", "run_time",
                                      "start_time", "log_file", "result"}));
    // Ids follow document order, each suite before what it holds, and `parents` lists the ids from
    // the top-level suite down to the direct parent: "d1" lies in 4, within 2, within 1. The two
    // "one" cases have the same section_id and differ only by id and parents. The log is handed
    // down through every level, while the time and timestamp of "A" stay with it.
    EXPECT_EQ(rows, (std::vector<std::string>{
        R"(id="1" section_type="testscript" section_name="" section_id="dir" parent_id=null parents=[] run_time="00:00:00" start_time=null log_file="t.log" result="")",
        R"(id="2" section_type="testsuite" section_name="A" section_id="A" parent_id="1" parents=[1] run_time="0:01:01" start_time="T" log_file="t.log" result="")",
        R"(id="3" section_type="testcase" section_name="one" section_id="one" parent_id="2" parents=[1, 2] run_time="00:00:00" start_time=null log_file="t.log" result="passed")",
        R"(id="4" section_type="testsuite" section_name="A::data" section_id="A::data" parent_id="2" parents=[1, 2] run_time="00:00:00" start_time=null log_file="t.log" result="")",
        R"(id="5" section_type="testcase" section_name="d1" section_id="d1" parent_id="4" parents=[1, 2, 4] run_time="00:00:00" start_time=null log_file="t.log" result="fail")",
        R"(id="6" section_type="testcase" section_name="top" section_id="top" parent_id="1" parents=[1] run_time="00:00:00" start_time=null log_file="t.log" result="passed")",
        R"(id="7" section_type="testsuite" section_name="B" section_id="B" parent_id="1" parents=[1] run_time="00:00:00" start_time=null log_file="t.log" result="")",
        R"(id="8" section_type="testcase" section_name="one" section_id="one" parent_id="7" parents=[1, 7] run_time="00:00:00" start_time=null log_file="t.log" result="skip")",
        R"(id="9" section_type="testsuite" section_name="empty" section_id="empty" parent_id="1" parents=[1] run_time="00:00:00" start_time=null log_file="t.log" result="")",
    }));
    // Only test cases are counted, not suites: "d1" fails, the "one" in "B" is skipped, and "top"
    // and the "one" in "A" pass, four in all.
    EXPECT_EQ(tally(parsed.script(0).at("summary")), "0/1/1/2/4");
    // The dictionary holds the suites as well, the empty one included: five suites and four test
    // cases.
    EXPECT_EQ(parsed.reader->sections_dict->size(), 9u);
}

}  // namespace
