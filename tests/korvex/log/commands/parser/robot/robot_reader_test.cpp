/*
 * Checks the Robot reader from XML to finished records: fixture outputs and small inline documents
 * are parsed, then sections, parents, times and summaries are compared with exact values. Sections
 * are numbered from 1 in document order within these single-script results, so index n in a list
 * of records holds id n + 1. The failure cases look at what the reader had stored by the time it
 * threw. The last test goes through the registry and archive, where a reader's failure ends in the
 * raw reader's result instead of an error.
 */
#include <gtest/gtest.h>

#include "korvex/log/commands/archive/archive.hpp"
#include "korvex/log/commands/parser/core/parser.hpp"
#include "robot_fixture.hpp"
#include "runtime/error.hpp"
#include "runtime/logging/logging.hpp"
#include "support/log_capture.hpp"
#include "support/zip_builder.hpp"

namespace {

using namespace robot_test;

TEST_F(RobotReaderTest, AFileRun) {
    auto result = parse(fixture("rf6-file.xml"));
    // The run time is the difference of the two stamps: 43.467 - 43.388 s gives 0:00:00.079000.
    // The archive location is the one the fixture's DirArchive was given, not the temporary
    // directory.
    EXPECT_EQ(dump(result->meta),
              R"({"suite_name": "Vlan", "result_id": "", "result_format": "robot", "submitter": "", "testbed": "", )"
              R"("start_time": "2026-12-14 10:01:43.388000", "stop_time": "2026-12-14 10:01:43.467000", )"
              R"("run_time": "0:00:00.079000", "tovk_tree": "", "exec_host": "", "archive_location": "/data/robot.zip", )"
              R"("job": "Vlan", "related_id": "N/A", "component": "N/A", "branch": "N/A", "created_by": "", "meta_info": {}})");
    ASSERT_EQ(result->scripts.size(), 1u);
    const Value& script = result->scripts.as_list()[0];
    // The task id is the suite's own id in the XML, not a section number.
    EXPECT_EQ(dump(script.at("meta")),
              R"({"task_id": "s1", "name": "Vlan", "path": "/ws/suites/Switch Suite/01__vlan.robot"})");
    // Skipped tests are neither passed nor failed.
    EXPECT_EQ(dump(script.at("summary")),
              R"({"abort": 0, "applicable_tasks": 3, "block": 0, "error": 0, "fail": 1, "never_ran": 0, "pass": 2, )"
              R"("passx": 0, "skip": 0, "total_tasks": 3, "unknown": 0})");
    // The two summaries are read from different statistics, the job's from the "All Tests" total
    // and the script's from the stat of its suite. They agree here because the run has a single
    // suite.
    EXPECT_EQ(dump(result->summary), dump(script.at("summary")));

    const auto records = outline(result);
    ASSERT_EQ(records.size(), 19u);
    EXPECT_EQ(records[0], "1 testscript Vlan <None>");
    EXPECT_EQ(records[1], "2 testcase Create VLANs <1>");
    EXPECT_EQ(records[6], "7 testsection Show Command <5>");  // a documented user keyword
    EXPECT_EQ(records[18], "19 testsection Log <16>");
    const Value& sections = script.at("sections");
    // The script's record is built with a different key order from those of tests and keywords
    // below, and the dump makes that order part of the check.
    EXPECT_EQ(dump(sections[size_t{0}]),
              R"({"start_time": "2026-12-14 10:01:43.388000", "stop_time": "2026-12-14 10:01:43.467000", )"
              R"("run_time": "0:00:00.079000", "section_name": "Vlan", "section_id": "s1", "section_type": "testscript", )"
              R"("log_file": "", "log_start": 0, "log_size": 0, "result": "failed", "description": "", "parent_id": null, )"
              R"("parents": [], "source_file": "/ws/suites/Switch Suite/01__vlan.robot", "source_line": 0, )"
              R"("sequence_number": 1, "id": "1"})");
    // Three kinds of id meet in one record: section_id is Robot's own (s1-t2), id and parent_id
    // are section numbers as text, and parents lists the ancestors as integers.
    EXPECT_EQ(dump(sections[size_t{4}]),
              R"({"parent_id": "1", "start_time": "2026-12-14 10:01:43.456000", "stop_time": "2026-12-14 10:01:43.460000", )"
              R"("run_time": "0:00:00.004000", "result": "passed", "parents": [1], "sequence_number": 5, "id": "5", )"
              R"("section_name": "Show VLAN Brief", "section_id": "s1-t2", "section_type": "testcase", )"
              R"("description": "Reads back the VLAN table.", "log_file": "", "log_start": 0, "log_size": 0, )"
              R"("source_file": "", "source_line": 0})");
    // A keyword has no id in the XML, so its name serves as section_id. Its parents run from the
    // outermost inwards: script 1, then test 5.
    EXPECT_EQ(dump(sections[size_t{6}]),
              R"({"parent_id": "5", "start_time": "2026-12-14 10:01:43.457000", "stop_time": "2026-12-14 10:01:43.458000", )"
              R"("run_time": "0:00:00.001000", "result": "passed", "parents": [1, 5], "sequence_number": 7, "id": "7", )"
              R"("section_name": "Show Command", "section_id": "Show Command", "section_type": "testsection", )"
              R"("description": "Runs one show command.", "log_file": "", "log_start": 0, "log_size": 0, )"
              R"("source_file": "", "source_line": 0})");
    EXPECT_EQ(sections[size_t{10}].at("result"), Value("failed"));
    // Index 15 is section 16, the parent of the last Log record. PASS and FAIL are turned into
    // "passed" and "failed", but a skipped test keeps Robot's own word.
    EXPECT_EQ(sections[size_t{15}].at("result"), Value("SKIP"));
    EXPECT_EQ(result->get_section("19")->at("section_type"), Value("testsection"));
}

// A directory run: the top suite's tests live in child suites, shown as sections of their own.
TEST_F(RobotReaderTest, ADirectoryRun) {
    auto result = parse(fixture("rf6-dir.xml"));
    const auto records = outline(result);
    ASSERT_EQ(records.size(), 23u);
    EXPECT_EQ(records[0], "1 testscript Switch Suite <None>");
    EXPECT_EQ(records[1], "2 testsuite Vlan <1>");
    EXPECT_EQ(records[2], "3 testcase Create VLANs <2>");
    // Numbering runs on through the first suite's tests and keywords, so the second suite gets 21,
    // while its parent goes back to the top suite, 1.
    EXPECT_EQ(records[20], "21 testsuite Stp <1>");
    EXPECT_EQ(records[22], "23 testcase Port Fast Disabled <21>");
    const Value& stp = result->get_section("21")->data;
    // A child suite carries its own source file, not the directory the top suite was run from.
    EXPECT_EQ(stp.at("source_file"), Value("/ws/suites/Switch Suite/02__stp.robot"));
    EXPECT_EQ(dump(stp.at("parents")), "[1]");
    // The child suite is part of the chain, so a test in a directory run has one more ancestor
    // than a test in a file run.
    EXPECT_EQ(dump(result->get_section("23")->at("parents")), "[1, 21]");
    EXPECT_EQ(result->summary.at("total_tasks"), Value(5));
    EXPECT_EQ(result->scripts.as_list()[0].at("summary").at("fail"), Value(2));
}

TEST_F(RobotReaderTest, RebotOutputsOpen) {
    auto merged = parse(fixture("rf6-rebot-merged.xml"));
    EXPECT_EQ(merged->meta.at("suite_name"), Value("Vlan & Stp"));
    EXPECT_EQ(merged->meta.at("start_time"), Value(""));  // "N/A"
    // With no usable start time there is nothing to subtract, so the run time is left blank as
    // well instead of failing the parse.
    EXPECT_EQ(merged->meta.at("run_time"), Value(""));
    // The combined suite names no source file; that must give a blank path here and a blank
    // source_file in its section, not an error.
    EXPECT_EQ(merged->scripts.as_list()[0].at("meta").at("path"), Value(""));
    EXPECT_EQ(merged->get_section("1")->at("source_file"), Value(""));
    EXPECT_EQ(merged->get_section("2")->at("section_type"), Value("testsuite"));

    auto removed = parse(fixture("rf6-rebot-removed.xml"));
    const auto records = outline(removed);
    ASSERT_EQ(records.size(), 21u);
    // The loop shows up as a section because the note Rebot leaves behind is stored as its doc,
    // and documented children of a test become sections. The note is then the description checked
    // below.
    EXPECT_EQ(records[3], "4 testsection FOR <2>");
    EXPECT_EQ(removed->get_section("4")->at("description"), Value("_Keyword data removed using --RemoveKeywords option._"));
}

TEST_F(RobotReaderTest, TheNewerSchemaIsRejectedWithItsReason) {
    try {
        parse(fixture("rf7-file.xml"));
        // Reached only if parse returns. An exception of another type is not caught below and
        // fails the test too.
        ADD_FAILURE() << "parsed";
    } catch (const runtime::ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("schema 5"), std::string::npos) << e.what();
    }
}

// Two tests: the first with two documented keywords and one without doc, the second with none.
TEST_F(RobotReaderTest, FiveRecords) {
    // One status is reused for every element, so each suite, test and keyword lasts exactly one
    // second.
    const std::string st = R"(<status status="PASS" starttime="20240301 10:00:00.000" endtime="20240301 10:00:01.000"/>)";
    // Keyword C has no doc and "inner" is documented but sits inside keyword B, so neither becomes
    // a section. That leaves the suite, two tests, A and B: five records.
    auto result = parse(R"(<robot><suite id="s1" name="S" source="/s.robot"><test id="s1-t1" name="one"><doc>test doc</doc>)"
                        R"(<kw name="A"><doc>a</doc><doc>second</doc>)" + st + R"(</kw><kw name="B"><doc>b</doc>)" + st +
                        R"(<kw name="inner"><doc>x</doc>)" + st + R"(</kw></kw><kw name="C">)" + st + "</kw>" + st +
                        R"(</test><test name="two">)" + st + "</test>" + st +
                        R"(</suite><statistics><total><stat pass="2" fail="0">All Tests</stat></total></statistics></robot>)");
    const auto records = outline(result);
    EXPECT_EQ(records, (std::vector<std::string>{"1 testscript S <None>", "2 testcase one <1>", "3 testsection A <2>",
                                                 "4 testsection B <2>", "5 testcase two <1>"}));
    const Value& s = result->scripts.as_list()[0].at("sections");
    EXPECT_EQ(dump(s[size_t{2}].at("parents")), "[1, 2]");
    // Keyword A has two doc elements, and the first one wins.
    EXPECT_EQ(s[size_t{2}].at("description"), Value("a"));
    EXPECT_EQ(s[size_t{1}].at("description"), Value("test doc"));
    EXPECT_EQ(s[size_t{4}].at("section_id"), Value("two"));  // no id: its name
    // A whole number of seconds is written without a fraction, unlike the 0:00:00.079000 of the
    // file run.
    EXPECT_EQ(s[size_t{1}].at("run_time"), Value("0:00:01"));
    // No stat for the suite: zero counts; the job summary has its "All Tests".
    EXPECT_EQ(result->scripts.as_list()[0].at("summary").at("total_tasks"), Value(0));
    EXPECT_EQ(result->summary.at("pass"), Value(2));
}

TEST_F(RobotReaderTest, DocumentsThatFail) {
    const std::string file = fixture("rf6-file.xml");
    // The two flags record how far parsing got. A bad suite start time fails while meta is being
    // built, so nothing is stored; missing statistics fail after meta but before scripts; a bad
    // section or count fails with both present. Scripts are therefore stored before their contents
    // are complete, and finding the key does not mean the parse succeeded.
    struct Case {
        std::string label;
        std::string xml;
        std::string error;  // text in the message
        bool meta_stored, scripts_stored;
    } cases[] = {
        {"no statistics", file.substr(0, file.find("<statistics>")) + "</robot>", "statistics", true, false},
        {"statistics without total", cut(cut(file, "<total>", "<totals>"), "</total>", "</totals>"), "total", true, true},
        {"status without starttime", cut(file, R"(<status status="PASS" starttime="20261214 10:01:43.457")",
                                         R"(<status status="PASS")"),
         "'starttime'", true, true},
        {"an empty start time", cut(file, R"(starttime="20261214 10:01:43.388")", R"(starttime="")"), "does not match",
         false, false},
        {"no suite", "<robot><statistics/></robot>", "does not match", false, false},
        {"a suite without id", cut(file, R"(<suite id="s1" )", "<suite "), "'id'", true, true},
        {"a count that is no number", cut(file, R"(pass="2" fail="1" skip="1">All)", R"(pass="two" fail="1">All)"),
         "two", true, true},
        {"not well-formed", file.substr(0, file.size() / 2), "", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            parse(c.xml);
            ADD_FAILURE() << "parsed";
        } catch (const runtime::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
        // The fixture keeps the reader in a member, set before parsing starts, so its partial
        // results can still be examined after the exception.
        EXPECT_EQ(reader->results.contains("meta"), c.meta_stored);
        EXPECT_EQ(reader->results.contains("scripts"), c.scripts_stored);
        // The summary comes last, so no failing document may leave one behind.
        EXPECT_FALSE(reader->results.contains("summary"));
    }
}

TEST_F(RobotReaderTest, StatisticsWithoutAllTestsCountZero) {
    auto result = parse(cut(fixture("rf6-file.xml"), ">All Tests<", ">Every Test<"));
    // Only the label of the total was changed, so the job's lookup finds nothing and counts zero,
    // while the script still gets 3 from its suite's stat.
    EXPECT_EQ(result->summary.at("total_tasks"), Value(0));
    EXPECT_EQ(result->scripts.as_list()[0].at("summary").at("total_tasks"), Value(3));
}

TEST(RobotQueries, AttributesAndTexts) {
    using korvex::log::commands::parser::RobotElement;
    // A hand-built element with two children: a status with attributes but no text, and a doc with
    // text but no attributes.
    RobotElement e{"kw", {}, std::nullopt, {}};
    e.children.push_back(RobotElement{"status", {{"status", ""}, {"starttime", "t"}}, std::nullopt, {}});
    e.children.push_back(RobotElement{"doc", {}, std::string("  "), {}});
    EXPECT_EQ(RobotReader::_get_attrib(e, "status", "starttime", "d"), "t");
    EXPECT_EQ(RobotReader::_get_attrib(e, "status", "status", "d"), "d");       // empty: the default
    EXPECT_EQ(RobotReader::_get_attrib(e, "missing", "status", "d"), "d");      // no match: the default
    // A missing element falls back to the default, but an element that is there without the
    // attribute throws. This is how a status without a starttime fails a whole document above.
    EXPECT_THROW(RobotReader::_get_attrib(e, "status", "endtime", "d"), runtime::KeyError);
    // Text made only of spaces counts as text and comes back untrimmed.
    EXPECT_EQ(RobotReader::_get_text(e, "doc", "d"), "  ");
    // The status element is found but holds no text, so the default is returned.
    EXPECT_EQ(RobotReader::_get_text(e, "status", "d"), "d");
}

}  // namespace

namespace {

using runtime::Value;

// Through the registry: an archive holding output.xml opens with the Robot reader; one holding
// the newer schema opens as an empty job, with a warning that says why.
TEST(RobotArchive, TheRegistryWalk) {
    korvex::log::commands::parser::init();
    support::TempDir tmp;
    const std::string zip = (tmp.path() / "robot.zip").string();
    support::ZipBuilder().file("output.xml", robot_test::fixture("rf6-dir.xml")).file("log.html", "<html/>").write(zip);
    korvex::log::commands::Archive archive(zip);
    auto result = support::run_loop(archive.parse_archive());
    // The parser is recorded under its registry entry, here the name of the file that selected it.
    EXPECT_EQ(archive._result_parser, "output.xml");
    // Section 14 is a keyword, so this shows that an archive opened through the registry can also
    // serve the messages of a single section.
    Value page = support::run_loop(result->get_section("14")->read_logs(0, -1));
    EXPECT_GT(page.at("count").as_int(), 0);

    // Writes the other schema to the same path, so a second Archive is opened to start from the
    // new contents.
    support::ZipBuilder().file("output.xml", robot_test::fixture("rf7-file.xml")).write(zip);
    korvex::log::commands::Archive newer(zip);
    auto handler = std::make_shared<support::CapturingHandler>();
    auto& log = runtime::logging::get_logger("korvex.log.commands.archive");
    // The logger is looked up by name and outlives this test, so the handler is attached just for
    // the parse and taken off afterwards. The local pointer keeps the captured lines readable
    // after that.
    log.add_handler(handler);
    auto raw = support::run_loop(newer.parse_archive());
    log.remove_handler(handler.get());
    // The Robot reader's error does not reach the caller: the walk goes on and ends with the raw
    // reader.
    EXPECT_EQ(raw->meta.at("result_format"), Value("raw"));
    bool warned = false;
    // One matching line is enough, so other messages logged during the walk do not disturb the
    // check.
    for (const auto& line : handler->lines()) warned |= line.find("schema 5 is not supported") != std::string::npos;
    EXPECT_TRUE(warned);
}

}  // namespace
