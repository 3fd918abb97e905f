/*
 * Tests how a section of a robot result selects and pages its messages from output.xml. The
 * fixture writes that file, gives the archive a stored result whose four records form one chain
 * from script to step, and gets its parser from parse_archive. Messages come back as pages: a
 * total count plus rows of timestamp, level and text. The tests outside the fixture build a
 * LogSection directly, to check the errors for files that are missing, malformed or refer to
 * outside entities.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "korvex/log/commands/parser/core/results_core.hpp"
#include "runtime/error.hpp"
#include "support/dir_archive.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"

namespace {

using runtime::Value;
using support::run_loop;

// Eight messages in document order. Three tests have a keyword named Body, so the name alone
// cannot identify a section, and the second top-level suite lies outside s1.
const char* kOutput = R"(<?xml version="1.0" encoding="UTF-8"?>
<robot>
 <suite id="s1">
  <test id="s1-t1" name="T1">
   <kw name="Setup"><msg timestamp="t1" level="INFO">m1 &amp; more</msg><msg timestamp="t2" level="WARN"/></kw>
   <kw name="Body"><doc>A section: it has a doc.</doc><msg timestamp="t3" level="INFO">1: h: 2024-01-01T10:00:00: %A-6-B: %[pid=1][pname=w]: +++ d1: config +++
out1</msg><kw name="nested"><msg timestamp="tn" level="INFO">nested</msg></kw>
    <msg timestamp="t4" level="INFO">2: h: 2024-01-01T10:00:01: %A-6-B: %[pid=1][pname=w]: end</msg></kw>
  </test>
  <test id="s1-t2"><kw name="Body"><msg timestamp="t5" level="INFO">other test</msg></kw></test>
  <suite id="s1-s1"><test id="s1-s1-t1"><kw name="Body"><msg timestamp="tx" level="INFO">deep</msg></kw></test></suite>
 </suite>
 <suite id="s2"><test id="s2-t1"><kw name="K"><msg timestamp="t6" level="INFO">second suite</msg></kw></test></suite>
</robot>
)";

Value rec(std::initializer_list<runtime::Map::Entry> e) { return Value(runtime::Map(e)); }

struct RobotTest : testing::Test {
    support::TempDir tmp;
    korvex::test::DirArchive archive{tmp.path()};
    std::shared_ptr<korvex::log::commands::parser::BaseResultsParser> result;

    // The file is written before the archive is parsed. The parameter lets a derived fixture put
    // other messages behind the same four records.
    explicit RobotTest(const std::string& xml = kOutput) {
        tmp.write("output.xml", xml);
        Value sections = runtime::List{
            rec({{"id", "1"}, {"section_type", "testscript"}, {"section_name", "S"}, {"section_id", "s1"}, {"log_size", 0}}),
            rec({{"id", "2"}, {"section_type", "testcase"}, {"section_name", "T1"}, {"section_id", "s1-t1"}, {"parent_id", "1"}}),
            rec({{"id", "3"}, {"section_type", "testsection"}, {"section_name", "Body"}, {"section_id", "Body"}, {"parent_id", "2"}}),
            rec({{"id", "4"}, {"section_type", "step"}, {"section_name", "x"}, {"section_id", "x"}, {"parent_id", "3"}}),
        };
        archive.stored_result = rec({{"meta", rec({{"result_format", "robot"}, {"exec_host", ""}})},
                                     {"scripts", runtime::List{rec({{"meta", rec({{"task_id", "A"}})}, {"sections", sections}})}}});
        result = run_loop(archive.parse_archive());
    }
    // Keeps the third column of each row, the text. A limit of -1 means no limit, while 0 returns
    // no rows.
    std::vector<Value> texts(const char* id, int64_t offset = 0, int64_t limit = -1) {
        Value page = run_loop(result->get_section(id)->get_robot_log_content(offset, limit));
        std::vector<Value> out;
        for (const Value& t : page.at("file_content").as_list()) out.push_back(t[2]);
        return out;
    }
};

// Every message inside a section's element: nested keywords and child suites included.
TEST_F(RobotTest, SectionsSelectTheirMessages) {
    // The script's section_id is s1, yet it also gets the message of suite s2: a testscript covers
    // the whole document.
    const auto script = texts("1");
    ASSERT_EQ(script.size(), 8u);
    EXPECT_EQ(script[0], Value("m1 & more"));
    EXPECT_EQ(script[1], Value(""));  // a message without text
    EXPECT_EQ(script[3], Value("nested"));
    EXPECT_EQ(script[6], Value("deep"));
    EXPECT_EQ(script[7], Value("second suite"));
    // Messages t1, t2, t3, tn and t4; the message of the neighbouring test s1-t2 stays out.
    EXPECT_EQ(texts("2").size(), 5u);
    const auto body = texts("3");  // through its parent test case's section_id
    ASSERT_EQ(body.size(), 3u);
    EXPECT_EQ(body[2].as_text().substr(0, 2), "2:");
    // A step gets an empty page rather than an error.
    EXPECT_EQ(texts("4").size(), 0u);
    Value first = run_loop(result->get_section("2")->get_robot_log_content(0, 1)).at("file_content");
    EXPECT_EQ(first.as_list()[0], Value(runtime::List{"t1", "INFO", "m1 & more"}));
}

TEST_F(RobotTest, ReadsAndScanOfARobotResult) {
    auto body = result->get_section("3");
    Value page = run_loop(body->read_logs());  // defaults 0 and 0: count only
    EXPECT_EQ(page.at("count"), Value(3));
    EXPECT_EQ(page.at("file_content").size(), 0u);
    // EXPECT_THROW would check the type alone; the catch block also pins the wording, which names
    // the section by its id.
    try {
        run_loop(body->read_log_lines());
        ADD_FAILURE() << "line read of a robot section";
    } catch (const runtime::Error& e) {
        EXPECT_STREQ(e.what(), "Section 3 doesn't have a logfile.");
    }
    Value executions = run_loop(body->all_executions());
    ASSERT_EQ(executions.size(), 1u);
    // The texts are joined with nothing between them, and the line break before "out1" is gone.
    // The execution stops before the line numbered 2, which is not part of its logs.
    EXPECT_EQ(executions.as_list()[0].at("logs"),
              Value("1: h: 2024-01-01T10:00:00: %A-6-B: %[pid=1][pname=w]: +++ d1: config +++out1nested"));
    // Taken from the time inside the message text, 2024-01-01T10:00:00, and not from the XML
    // attribute, which is "t3".
    EXPECT_EQ(executions.as_list()[0].at("start_time"), Value("10:00:00"));
}

struct RobotPaging : RobotTest {
    // Static because it runs as an argument of the base constructor, before the object exists.
    // Each message's text is its own index, so a page can be checked as a list of numbers.
    static std::string twelve() {
        std::string xml = "<robot><suite><test id='t'><kw name='k'>";
        for (int i = 0; i < 12; ++i) xml += "<msg timestamp='" + std::to_string(i) + "' level='INFO'>" + std::to_string(i) + "</msg>";
        return xml + "</kw></test></suite></robot>";
    }
    RobotPaging() : RobotTest(twelve()) {}
};

TEST_F(RobotPaging, OffsetAndLimit) {
    struct Case { int64_t offset, limit; std::vector<int> want; };
    // An offset past the end gives an empty page, and a limit past the end is cut: 5 with 10
    // returns the seven messages 5 to 11. In the INT64_MAX rows offset plus limit does not fit in
    // 64 bits, so the end of the page must be found without that sum wrapping round.
    const Case cases[] = {
        {0, -1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}, {0, 0, {}}, {5, 3, {5, 6, 7}},
        {5, 10, {5, 6, 7, 8, 9, 10, 11}}, {20, 5, {}}, {11, -1, {11}},
        {9, INT64_MAX, {9, 10, 11}}, {INT64_MAX, 1, {}}, {INT64_MAX, INT64_MAX, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << "/" << c.limit);
        Value page = run_loop(result->get_section("1")->get_robot_log_content(c.offset, c.limit));
        // The count is the section's total, whatever part of it the page holds.
        EXPECT_EQ(page.at("count"), Value(12));
        std::vector<int> got;
        for (const Value& t : page.at("file_content").as_list()) got.push_back(std::stoi(t[2].as_text()));
        EXPECT_EQ(got, c.want);
    }
}

// One view serves both halves: it reads output.xml anew on each call, so overwriting the file is
// enough to change the input.
TEST(RobotHostile, ExternalEntitiesAreRefusedInternalOnesExpandWithinBounds) {
    support::TempDir tmp;
    korvex::test::DirArchive archive(tmp.path());
    korvex::log::commands::parser::LogSection view(archive, rec({{"id", "1"}, {"section_type", "testscript"}}), "");
    tmp.write("output.xml", R"(<?xml version="1.0"?>
<!DOCTYPE robot [<!ENTITY a "AAAAAAAAAA"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;">]>
<robot><suite><test id="t"><kw name="k"><msg timestamp="2" level="INFO">&b;</msg></kw></test></suite></robot>)");
    Value page = run_loop(view.get_robot_log_content(0, -1));
    // Entity b repeats a eight times, and a is ten letters long: 80 in all.
    EXPECT_EQ(page.at("file_content").as_list()[0].as_list()[2], Value(std::string(80, 'A')));
    tmp.write("output.xml", R"(<?xml version="1.0"?>
<!DOCTYPE robot [<!ENTITY xxe SYSTEM "file:///etc/hostname">]>
<robot><suite><test id="t"><kw name="k"><msg timestamp="1" level="INFO">&xxe;</msg></kw></test></suite></robot>)");
    // Refused as an error, so the message does not come back with its text silently missing.
    EXPECT_THROW(run_loop(view.get_robot_log_content(0, -1)), runtime::ValueError);
}

// A missing file raises FileNotFoundError, while one that is there but not well-formed raises
// ValueError.
TEST(RobotErrors, MissingAndBrokenOutput) {
    support::TempDir tmp;
    korvex::test::DirArchive archive(tmp.path());
    korvex::log::commands::parser::LogSection view(archive, rec({{"id", "1"}, {"section_type", "testscript"}}), "");
    EXPECT_THROW(run_loop(view.get_robot_log_content(0, -1)), runtime::FileNotFoundError);
    tmp.write("output.xml", "<robot><suite><test>");
    EXPECT_THROW(run_loop(view.get_robot_log_content(0, -1)), runtime::ValueError);
    // The file is read before the record is looked at: whatever the section, a missing or broken
    // file is an error, never an empty page.
    korvex::log::commands::parser::LogSection step(archive, rec({{"id", "1"}, {"section_type", "step"}}), "");
    korvex::log::commands::parser::LogSection untyped(archive, rec({{"id", "1"}}), "");
    EXPECT_THROW(run_loop(step.get_robot_log_content(0, -1)), runtime::ValueError);
    EXPECT_THROW(run_loop(untyped.get_robot_log_content(0, -1)), runtime::ValueError);
    std::filesystem::remove(tmp.path() / "output.xml");
    EXPECT_THROW(run_loop(step.get_robot_log_content(0, -1)), runtime::FileNotFoundError);
    EXPECT_THROW(run_loop(untyped.get_robot_log_content(0, -1)), runtime::FileNotFoundError);
    // Well-formed but without messages, so now the record decides: a step counts 0, and a record
    // without section_type fails with KeyError.
    tmp.write("output.xml", "<robot/>");
    EXPECT_EQ(run_loop(step.get_robot_log_content(0, -1)).at("count"), Value(0));
    EXPECT_THROW(run_loop(untyped.get_robot_log_content(0, -1)), runtime::KeyError);
}

}  // namespace
