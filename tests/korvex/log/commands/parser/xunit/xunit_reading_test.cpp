/*
 * Checks that xunit XML is turned into the right suites and test case records, and that three ways
 * of reading it agree: from a parsed tree, streamed from a file, and by events from a file. The
 * results are flattened into lines of text, which records_of compares between the readings before
 * it returns a shorter form for the tables of expected lines. The remaining tests look at suite
 * fields and repeated properties through the tree reading alone, and at the exact errors of
 * documents that must be refused. Tests about warnings attach a capturing handler to the reader's
 * logger for the time of the reading and take it off again.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "runtime/error.hpp"
#include "runtime/xml/xml.hpp"
#include "support/log_capture.hpp"
#include "runtime/logging/logging.hpp"
#include "xunit_fixture.hpp"

namespace {

using korvex::log::commands::parser::OptText;
using korvex::log::commands::parser::TestCase;
using xunit_test::XunitReader;

// The quotes keep an empty text apart from a missing one: '' against null. Several cases below
// depend on that difference, such as blank output against no output.
std::string opt(const OptText& t) { return t ? "'" + *t + "'" : "null"; }

// One line per record: result classname methodname typename message trace stdout stderr time.
std::string describe(const TestCase& r) {
    // The method name is printed bare because it is not optional. The time is printed in whole
    // seconds, so time="2.7" appears as 0:00:02, and a missing or unreadable time as null.
    return r.result + " " + opt(r.classname) + " " + r.methodname + " " + opt(r.typename_) + " " + opt(r.message) +
           " " + opt(r.trace) + " " + opt(r.stdout_) + " " + opt(r.stderr_) + " " + (r.time ? r.time->text() : "null");
}

// Suites, their nested suites ("nested name parent first_record time") and records.
std::vector<std::string> describe_all(const std::vector<XunitReader::SuitePair>& pairs) {
    // For each top-level suite the lines come in a fixed order: the suite, its nested suites, then
    // its records. A record that belongs to a nested suite ends in " in N", where N is the index
    // in suite.nested; a negative index means that it lies directly in the top-level suite.
    std::vector<std::string> out;
    for (const auto& [suite, tally] : pairs) {
        out.push_back("suite " + opt(suite.name) + " runs=" + std::to_string(tally.testsRun));
        // parent is an index into this same list, or -1 for a suite directly below the top-level
        // one. first_record is the number of records read before the nested suite began.
        for (const auto& n : suite.nested)
            out.push_back("nested " + opt(n.name) + " " + std::to_string(n.parent) + " " + std::to_string(n.first_record) +
                          " " + (n.time ? n.time->text() : "null"));
        for (const TestCase& r : suite) out.push_back(describe(r) + (r.nested >= 0 ? " in " + std::to_string(r.nested) : ""));
    }
    return out;
}

// All the readings give: the above, each record's outcome elements, each suite's time.
std::vector<std::string> everything(const std::vector<XunitReader::SuitePair>& pairs) {
    // Starts from the lines the tables use and adds fields they leave out, so that a difference
    // between two readings in a timestamp, in the seconds or in a single outcome element is
    // noticed while the tables stay short.
    std::vector<std::string> out = describe_all(pairs);
    for (const auto& [suite, tally] : pairs) {
        out.push_back("time " + (tally.time ? tally.time->text() : "null") + " " +
                      (tally.seconds ? std::to_string(*tally.seconds) : "null") + " " + opt(suite.timestamp));
        for (const auto& n : suite.nested) out.push_back("nested at " + opt(n.timestamp));
        for (const TestCase& r : suite) {
            // describe shows only the merged result of a test case; here its outcome elements are
            // listed one by one, in their order.
            for (const auto& o : r.outcomes) out.push_back("outcome " + opt(o.type) + " " + opt(o.message) + " " + opt(o.text));
        }
    }
    return out;
}

// The records of the whole-tree reading; the streaming and the event readings must give the
// same ones.
std::vector<std::string> records_of(const std::string& xml) {
    auto doc = runtime::xml::parse_memory(xml, "xunit.xml");
    // The reader needs an archive to be constructed, but the XML reaches it as a tree or by path.
    // The directory named here is not meant to exist, so a reading that looked for its input there
    // would find none.
    korvex::test::DirArchive archive("/nonexistent");
    XunitReader reader(archive);
    // The tree reading comes first and sets the standard for the other two. For a document that
    // must fail, its error leaves the function here, before a file is written. It is also why its
    // warnings come first in a captured log.
    const auto pairs = reader.parse_root(doc.root());
    const std::vector<std::string> tree = everything(pairs);
    support::TempDir tmp;
    const std::string path = tmp.write("xunit.xml", xml);
    // Each reading gets a new reader, so nothing remembered from an earlier one can influence the
    // result. A reading that refuses the file gives an empty result; this is recorded as a
    // failure, and the next reading is still tried.
    auto streamed = XunitReader(archive).read_streaming(path);
    EXPECT_TRUE(streamed) << "the streaming reader refused the file";
    if (streamed) {
        EXPECT_EQ(everything(streamed->suites), tree) << "streaming and tree readings differ";
    }
    auto events = XunitReader(archive).read_events(path);
    EXPECT_TRUE(events) << "the event reading refused the file";
    if (events) {
        EXPECT_EQ(everything(events->suites), tree) << "event and tree readings differ";
    }
    // The agreement of the three readings is checked by now, so the lines from the tree stand for
    // all of them.
    return describe_all(pairs);
}

// The table shows how several outcome elements merge. The last one sets the result and the type,
// even when it has no type, while message and text are replaced only if the later element has
// them: a failure with type F, message m and text t followed by an error with type E gives error,
// 'E', 'm', 't'. A status of "disabled" makes a skip only where no outcome element says otherwise.
TEST(XunitReading, TestCasesAndTheirOutcomes) {
    struct Case {
        const char* name;
        std::string xml;
        std::vector<std::string> want;
    };
    // In the nested case the records are a1, a2, d and b1. 'A' starts at record 0 and 'A::data',
    // whose parent is index 0, at record 1. 'E' holds no record, so 'E' and 'B' both start at 3.
    // 'B' is the fourth nested suite, hence b1 ends in "in 3", while d lies directly in 'dir' and
    // has no such ending.
    const std::vector<Case> cases = {
        {"one suite as root", R"(<testsuite name="S"><testcase name="a" time="2.7"/></testsuite>)",
         {"suite 'S' runs=1", "success 'S' a null null null null null 0:00:02"}},
        {"empty testsuites", "<testsuites/>", {}},
        {"comments and PIs between suites and children",
         R"(<testsuites><!-- c --><?pi x?><testsuite name="S"><testcase name="a"><!-- c --><failure message="m">t</failure></testcase></testsuite><!-- c --></testsuites>)",
         {"suite 'S' runs=1", "fail 'S' a null 'm' 't' null null null"}},
        {"empty classname takes the suite name, or null",
         R"(<testsuites><testsuite name="S"><testcase classname="" name="a"/></testsuite><testsuite><testcase classname="" name="b"/></testsuite></testsuites>)",
         {"suite 'S' runs=1", "success 'S' a null null null null null null", "suite null runs=1",
          "success null b null null null null null null"}},
        {"white space before the first child stays the trace",
         "<testsuite name=\"S\"><testcase name=\"a\">\n  <system-out>o</system-out>\n</testcase></testsuite>",
         {"suite 'S' runs=1", "success 'S' a null null '\n  ' 'o' null null"}},
        {"failure then error keeps the failure's texts",
         R"(<testsuite name="S"><testcase name="a"><failure message="m" type="F">t</failure><error type="E"/></testcase></testsuite>)",
         {"suite 'S' runs=1", "error 'S' a 'E' 'm' 't' null null null"}},
        {"error without type after failure gives a null type",
         R"(<testsuite name="S"><testcase name="a"><failure type="F" message="m"/><error/></testcase></testsuite>)",
         {"suite 'S' runs=1", "error 'S' a null 'm' null null null null"}},
        {"output before or after the outcomes is kept, a later one replaces an earlier one",
         R"(<testsuite name="S"><testcase name="a"><system-out>before</system-out><failure/></testcase><testcase name="b"><failure/><system-out> after </system-out><system-err>e</system-err></testcase><testcase name="c"><system-out>first</system-out><system-err>early</system-err><error/><system-out>second</system-out><skipped/><system-err>late</system-err></testcase></testsuite>)",
         {"suite 'S' runs=3", "fail 'S' a null null null 'before' null null", "fail 'S' b null null null 'after' 'e' null",
          "skip 'S' c null null null 'second' 'late' null"}},
        {"blank output is the empty text, an empty element changes nothing",
         R"(<testsuite name="S"><testcase name="a"><system-out>x</system-out><system-out></system-out></testcase><testcase name="b"><system-out>   </system-out></testcase></testsuite>)",
         {"suite 'S' runs=2", "success 'S' a null null null 'x' null null",
          "success 'S' b null null null '' null null"}},
        {"skipped element and words", R"(<testsuite name="S"><testcase name="a"><skipped message="later"/></testcase></testsuite>)",
         {"suite 'S' runs=1", "skip 'S' a null 'later' null null null null"}},
        {"not-run tests count as skipped",
         R"(<testsuite name="S"><testcase name="a" status="notrun" result="suppressed"/><testcase name="b" status="run" result="completed"/></testsuite>)",
         {"suite 'S' runs=2", "skip 'S' a null null null null null null", "success 'S' b null null null null null null"}},
        {"CTest's disabled tests count as skipped",
         R"(<testsuite name="S"><testcase name="a" status="disabled"><system-out>Disabled</system-out></testcase><testcase name="b" status="disabled"><failure message="m"/></testcase></testsuite>)",
         {"suite 'S' runs=2", "skip 'S' a null null null 'Disabled' null null", "fail 'S' b null 'm' null null null null"}},
        {"line ends of texts and CDATA sections are normalised",
         "<testsuite name=\"S\"><testcase name=\"a\"><failure message=\"m\"><![CDATA[x\r\ny\rz\r\n]]></failure>"
         "<system-out>o\r\np<![CDATA[\r\nq\r]]></system-out></testcase></testsuite>",
         {"suite 'S' runs=1", "fail 'S' a null 'm' 'x\ny\nz\n' 'o\np\nq' null null"}},
        {"every outcome element is kept, the last decides",
         R"(<testsuite name="S"><testcase name="a"><failure message="first" type="F">one</failure><failure message="second">two</failure></testcase>)"
         R"(<testcase name="b"><skipped message="s"/><error type="E">boom</error></testcase></testsuite>)",
         {"suite 'S' runs=2", "fail 'S' a null 'second' 'two' null null null", "error 'S' b 'E' 's' 'boom' null null null"}},
        {"unknown children are ignored",
         R"(<testsuite name="S"><testcase name="a"><properties><property name="x" value="1"/></properties><weird/></testcase><other/></testsuite>)",
         {"suite 'S' runs=1", "success 'S' a null null null null null null"}},
        {"entities and CDATA in texts",
         R"(<testsuite name="S"><testcase name="a"><failure message="a&amp;b">x &lt; y<![CDATA[ <raw> ]]></failure></testcase></testsuite>)",
         {"suite 'S' runs=1", "fail 'S' a null 'a&b' 'x < y <raw> ' null null null"}},
        {"nested suites are read into the suite that holds them, each kept with its place",
         R"(<testsuites><testsuite name="dir"><testsuite name="A" time="2.5"><testcase name="a1"/><testsuite name="A::data" timestamp="T"><testcase name="a2"/></testsuite></testsuite><testcase name="d"/><testsuite name="E"/><testsuite name="B"><testcase name="b1" classname="B.cls"/></testsuite></testsuite></testsuites>)",
         {"suite 'dir' runs=4", "nested 'A' -1 0 0:00:02", "nested 'A::data' 0 1 null", "nested 'E' -1 3 null",
          "nested 'B' -1 3 null", "success 'A' a1 null null null null null null in 0",
          "success 'A::data' a2 null null null null null null in 1", "success 'dir' d null null null null null null",
          "success 'B.cls' b1 null null null null null null in 3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One call covers two things: the readings are compared with each other inside records_of,
        // and their common result is compared with the table here.
        EXPECT_EQ(records_of(c.xml), c.want);
    }
}

TEST(XunitReading, SuiteFields) {
    // The first suite has its properties split over two blocks and two system-out elements, with
    // an empty timestamp. The second has nothing but a timestamp with blanks around it.
    auto doc = runtime::xml::parse_memory(R"(<testsuites>
      <testsuite name="S" package="p" timestamp="" time="3.5">
        <properties><property name="a" value="1"/></properties>
        <system-out> first </system-out><properties><property name="b" value="2"/></properties>
        <system-out>second</system-out><system-err>err</system-err>
      </testsuite>
      <testsuite timestamp=" 2024-01-01T00:00:00 "/></testsuites>)",
                                          "xunit.xml");
    korvex::test::DirArchive archive("/nonexistent");
    XunitReader reader(archive);
    auto pairs = reader.parse_root(doc.root());
    // Must stop the test on a wrong count, because both elements are indexed below.
    ASSERT_EQ(pairs.size(), 2u);
    const auto& s = pairs[0].first;
    EXPECT_EQ(s.package, "p");
    // An empty timestamp attribute is treated like a missing one, whereas the second suite's
    // blanks are kept as written: the value is not stripped at this stage.
    EXPECT_EQ(s.timestamp, std::nullopt);
    // The blocks add up, one property from each, but of the two system-out elements the later
    // replaces the earlier, so "first" is gone from stdout_.
    EXPECT_EQ(s.properties.size(), 2u);
    EXPECT_EQ(s.stdout_, "second");
    EXPECT_EQ(s.stderr_, "err");
    // 3.5 seconds lose their fraction. A suite without a time attribute has no time at all, which
    // is different from a time of zero.
    EXPECT_EQ(pairs[0].second.time->text(), "0:00:03");
    EXPECT_EQ(pairs[1].first.name, std::nullopt);
    EXPECT_EQ(pairs[1].first.timestamp, " 2024-01-01T00:00:00 ");
    EXPECT_EQ(pairs[1].second.time, std::nullopt);
}

TEST(XunitReading, RepeatedPropertyKeepsTheLastValueWithAWarning) {
    auto handler = std::make_shared<support::CapturingHandler>();
    // The handler has to sit on the logger under which the reader writes its warnings; with
    // another name nothing would be captured and the count below would be 0.
    auto& logger = runtime::logging::get_logger("korvex.log.commands.parser.xunit_reader");
    logger.add_handler(handler);
    auto doc = runtime::xml::parse_memory(
        R"(<testsuites><testsuite name="S"><properties><property name="o" value="a"/></properties>
           <properties><property name="o" value="b"/></properties></testsuite>
           <testsuite name="T"><properties><property name="o" value="c"/></properties></testsuite></testsuites>)",
        "xunit.xml");
    korvex::test::DirArchive archive("/nonexistent");
    XunitReader reader(archive);
    auto pairs = reader.parse_root(doc.root());
    // The logger is shared by the tests of the program, so the handler is taken off as soon as the
    // reading is done; otherwise it would go on collecting lines from later tests.
    logger.remove_handler(handler.get());
    EXPECT_EQ(*pairs[0].first.property("o"), "b");
    EXPECT_EQ(*pairs[1].first.property("o"), "c");
    // Exactly one warning: 'o' is repeated within 'S', across two properties blocks, but the 'o'
    // of 'T' belongs to another suite and is no repetition.
    ASSERT_EQ(handler->lines().size(), 1u);
    EXPECT_NE(handler->lines()[0].find("Property 'o' of test suite 'S'"), std::string::npos) << handler->lines()[0];
}

TEST(XunitReading, DocumentsThatFailTheParse) {
    // The error is compared as a whole text. For a missing attribute it is just the attribute's
    // name in quotes, as in "'name'". An element in a namespace is refused even if its local name
    // is right, be it the root or a suite below it.
    struct Case {
        const char* xml;
        const char* error;  // the error's text
    };
    for (const Case& c : std::initializer_list<Case>{
             {R"(<results/>)", "expected a testsuite element, found 'results'"},
             {R"(<testsuites><testsuite/><other/></testsuites>)", "expected a testsuite element, found 'other'"},
             {R"(<testsuites xmlns="urn:x"><testsuite/></testsuites>)",
              "expected a testsuite element, found 'testsuites' in namespace 'urn:x'"},
             {R"(<testsuites><j:testsuite xmlns:j="urn:j"/></testsuites>)",
              "expected a testsuite element, found 'testsuite' in namespace 'urn:j'"},
             {R"(<testsuite><testcase classname="c"/></testsuite>)", "'name'"},
             {R"(<testsuite><properties><property value="1"/></properties></testsuite>)", "'name'"},
             {R"(<testsuite><properties><property name="x"/></properties></testsuite>)", "'value'"},
         }) {
        SCOPED_TRACE(c.xml);
        // records_of would run all three readings, but for these documents the tree reading throws
        // first, so this function tests that reading alone.
        auto tree = [&] { records_of(c.xml); };
        support::TempDir tmp;
        korvex::test::DirArchive archive("/nonexistent");
        // The streaming reading has to raise the error itself; returning an empty result would
        // count as "no error" below.
        auto streamed = [&] { XunitReader(archive).read_streaming(tmp.write("xunit.xml", c.xml)); };
        // The event reading leaves such files to the others, which raise the error.
        EXPECT_FALSE(XunitReader(archive).read_events(tmp.write("xunit.xml", c.xml)));
        for (const auto& read : {std::function<void()>(tree), std::function<void()>(streamed)}) {
            try {
                read();
                // Reached only when the reading returned normally. An exception that is not a
                // runtime::Error passes the handler below and fails the test as a whole.
                ADD_FAILURE() << "no error";
            } catch (const runtime::Error& e) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
        }
    }
}

// One unreadable time costs its test case or suite its duration, with a warning, never the file.
TEST(XunitReading, UnreadableTimesAreLeftEmptyWithAWarning) {
    auto handler = std::make_shared<support::CapturingHandler>();
    auto& logger = runtime::logging::get_logger("korvex.log.commands.parser.xunit_reader");
    logger.add_handler(handler);
    // Four times cannot be read: "soon", "0,5", "inf" and "-inf". Infinity is refused although
    // number parsers commonly accept it, and a single comma is not taken for a decimal point.
    // "1.5" is there to show that a readable neighbour keeps its time.
    const std::string xml = R"(<testsuites><testsuite name="S" time="soon"><testcase name="a" time="0,5"/>
      <testcase name="b" time="inf"><failure message="m"/></testcase><testcase name="c" time="1.5"/>
      <testsuite name="N" time="-inf"><testcase name="d"/></testsuite></testsuite></testsuites>)";
    // An unreadable time looks the same as a missing one, null, and the record is otherwise
    // complete. 'N' starts at record 3 because a, b and c come before it, and 1.5 seconds are
    // shown as 0:00:01.
    EXPECT_EQ(records_of(xml), (std::vector<std::string>{
                                   "suite 'S' runs=4",
                                   "nested 'N' -1 3 null",
                                   "success 'S' a null null null null null null",
                                   "fail 'S' b null 'm' null null null null",
                                   "success 'S' c null null null null null 0:00:01",
                                   "success 'N' d null null null null null null in 0",
                               }));
    // Removed only after records_of has returned, so that the warnings of all three readings are
    // in the handler.
    logger.remove_handler(handler.get());
    const auto lines = handler->lines();
    // Once per reading: tree, streaming and events.
    ASSERT_EQ(lines.size(), 12u);
    // The first four lines are those of the tree reading. They also fix the order: a suite's own
    // time is reported after its contents, so 'N' comes before 'S', which holds it. Test case d
    // has no time attribute and causes no warning.
    EXPECT_NE(lines[0].find("Test case 'a' of test suite 'S' has an unreadable time '0,5'"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("Test case 'b' of test suite 'S' has an unreadable time 'inf'"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("Test suite 'N' has an unreadable time '-inf'"), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find("Test suite 'S' has an unreadable time 'soon'"), std::string::npos) << lines[3];
}

}  // namespace
