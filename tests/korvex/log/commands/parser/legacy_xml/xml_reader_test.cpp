/*
 * Checks the job-level results of the legacy reader: meta, summaries, script entries, namespaces,
 * text conversions, entities, and how an archive comes to use this reader. The parsing tests pass
 * a small XML text through the fixture's parse and compare JSON dumps, so key order and number
 * types matter. A parse stores meta, then the summary, then the scripts. When it throws there is
 * no result to look at, so the tests turn to the fixture's reader, which still holds the parts
 * stored before the failure. Conversion helpers are called directly, and the last test opens a
 * real zip through the registry.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "korvex/log/commands/archive/archive.hpp"
#include "korvex/log/commands/parser/core/parser.hpp"
#include "legacy_xml_fixture.hpp"
#include "runtime/error.hpp"
#include "support/zip_builder.hpp"

namespace {

using namespace legacy_xml_test;

TEST_F(LegacyXmlTest, JobMetaScriptsAndSummaries) {
    auto result = parse(fixture("numbering.xml"));
    // The run time is in seconds: 1200.0 matches the twenty minutes between start and stop. The
    // archive_location is the path given to the fixture's archive, not a value from the report.
    EXPECT_EQ(dump(result->meta),
              R"({"suite_name": "nightly-l2", "result_id": "20240301", "result_format": "dorvik", "submitter": "ana", )"
              R"("user": "lab", "testbed": "tb-7", "run_time": 1200.0, "start_time": "2024-03-01 10:00:00", )"
              R"("stop_time": "2024-03-01 10:20:00", "tovk_tree": "/tovk/2024.03", "exec_host": "lab-host-3", )"
              R"("archive_location": "/data/legacy.zip", "job": "nightly-l2", "related_id": "N/A", )"
              R"("component": "N/A", "branch": "N/A", "created_by": "", "meta_info": {}})");
    // The two task counts are derived: 3 + 1 + 1 = 5 in total, and 5 - 1 = 4 once the skipped one
    // is left out.
    EXPECT_EQ(dump(result->summary),
              R"({"pass": 3, "fail": 1, "skip": 1, "success_rate": 60.0, "total_tasks": 5, "applicable_tasks": 4})");
    std::vector<std::string> keys;
    for (const auto& [key, value] : result->results.as_map()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"meta", "summary", "scripts"}));

    ASSERT_EQ(result->scripts.size(), 2u);
    const Value& first = result->scripts.as_list()[0];
    EXPECT_EQ(dump(first.at("meta")), R"({"task_id": "Task-1", "name": "l2.py", "path": "/tests/suite"})");
    EXPECT_EQ(dump(first.at("summary")),
              R"({"pass": 2, "fail": 1, "skip": 0, "total_tasks": 3, "applicable_tasks": 3})");
    // The script itself is the first section record and the root of the others, hence the null
    // parent and the empty parents. Its run time of 599.0 is the 9 minutes 59 seconds from
    // 10:00:01 to 10:10:00. The log starts at 0 with size -1, which stands for no given size.
    EXPECT_EQ(dump(sections(result)[0]),
              R"({"start_time": "2024-03-01 10:00:01", "stop_time": "2024-03-01 10:10:00", "run_time": 599.0, )"
              R"("section_name": "l2.py", "section_id": "Task-1", "section_type": "testscript", )"
              R"("log_file": "TaskLog.Task-1", "log_start": 0, "log_size": -1, "result": "", )"
              R"("description": "Layer 2 checks", "parent_id": null, "parents": [], )"
              R"("source_file": "/tests/suite/l2.py", "source_line": 0, "sequence_number": 1, "steps": "", "id": "1"})");
    // A script without a task id is known by its name; its meta keeps the empty task id.
    const Value& second = result->scripts.as_list()[1];
    EXPECT_EQ(dump(second.at("meta")), R"({"task_id": "", "name": "bare.py", "path": ""})");
    EXPECT_EQ(dump(sections(result, 1)[0].at("section_id")), R"("bare.py")");
    // With an empty path the source file is the name alone, without a leading slash.
    EXPECT_EQ(dump(sections(result, 1)[0].at("source_file")), R"("bare.py")");
}

TEST_F(LegacyXmlTest, OptionsAndMissingJobFields) {
    // A suite without initinfo or times still gives the full set of meta keys, filled with empty
    // texts. So run_time is a number in one report and an empty text in another. The options
    // supply result_id and created_by, which this report does not give.
    auto result = parse(report(""), {.result_id = "R-1", .created_by = "me"});
    EXPECT_EQ(dump(result->meta),
              R"({"suite_name": "", "result_id": "R-1", "result_format": "dorvik", "submitter": "", "user": "", )"
              R"("testbed": "", "run_time": "", "start_time": "", "stop_time": "", "tovk_tree": "", "exec_host": "", )"
              R"("archive_location": "/data/legacy.zip", "job": "", "related_id": "N/A", "component": "N/A", )"
              R"("branch": "N/A", "created_by": "me", "meta_info": {}})");
    EXPECT_EQ(dump(result->scripts), "[]");
}

// Two test suites: meta texts from the first that has them, the summary from the first, the
// scripts of both in document order.
TEST_F(LegacyXmlTest, TwoSuites) {
    const std::string xml = R"(<r xmlns="urn:korvex:dorvik:results">)"
                            "<testsuite><summary><skip>2</skip></summary><jobexecution>" +
                            script("", "<taskid>a</taskid>") +
                            "</jobexecution></testsuite>"
                            "<testsuite><initinfo><name>second</name></initinfo><summary><skip>0</skip></summary>"
                            "<jobexecution>" +
                            script("", "<taskid>b</taskid>") + "</jobexecution></testsuite></r>";
    auto result = parse(xml);
    // The first suite has no initinfo, so the name is taken from the second.
    EXPECT_EQ(dump(result->meta.at("suite_name")), R"("second")");
    // Summaries are not added up across suites. The first has skip 2, which gives a total of 2 and
    // 2 - 2 = 0 applicable tasks; the second suite's 0 would have given a total of 0.
    EXPECT_EQ(dump(result->summary), R"({"skip": 2, "total_tasks": 2, "applicable_tasks": 0})");
    ASSERT_EQ(result->scripts.size(), 2u);
    EXPECT_EQ(dump(result->scripts.as_list()[1].at("meta").at("task_id")), R"("b")");
}

// The children go as they stand into the summary of a suite without scripts, so they must be
// well-formed XML.
struct SummaryCase {
    const char* children;
    const char* expected;  // the record, or the error kind
};

// The total is the sum of the counters as they are read, and the applicable count is that sum less
// skip. In the first row 3 + 1 + 1 = 5 and 5 - 1 = 4; the reported total of 7 is dropped and the
// success rate is kept but not counted. With a stored total_tasks of 9 the sum is 2 + 1 + 1 + 9 =
// 13, which leaves 12 applicable.
TEST_F(LegacyXmlTest, Summaries) {
    // A missing skip is a KeyError, since the applicable count needs it. An empty element is a
    // TypeError and an unreadable number a ValueError. In the last row the sum passes the largest
    // signed 64-bit integer by one, which must be an error and not a wrapped count.
    const SummaryCase cases[] = {
        {"<pass>3</pass><fail>1</fail><skip>1</skip><total>7</total><success_rate>60.0</success_rate>",
         R"({"pass": 3, "fail": 1, "skip": 1, "success_rate": 60.0, "total_tasks": 5, "applicable_tasks": 4})"},
        // A repeated counter keeps its last value and counts both times.
        {"<pass>2</pass><pass>3</pass><skip>0</skip>",
         R"({"pass": 3, "skip": 0, "total_tasks": 5, "applicable_tasks": 5})"},
        // Counters the report names are kept as they are (a stored total_tasks counts, then is
        // replaced); blanks around numbers are allowed.
        {"<passx> 2 </passx><blocked>+1</blocked><skip>1</skip><total_tasks>9</total_tasks>",
         R"({"passx": 2, "blocked": 1, "skip": 1, "total_tasks": 13, "applicable_tasks": 12})"},
        {"<skip>0</skip><success_rate>1e2</success_rate>",
         R"({"skip": 0, "success_rate": 100.0, "total_tasks": 0, "applicable_tasks": 0})"},
        // A rate that is not a number goes out as JSON null, never as NaN or Infinity.
        {"<skip>0</skip><success_rate>nan</success_rate>",
         R"({"skip": 0, "success_rate": null, "total_tasks": 0, "applicable_tasks": 0})"},
        {"<skip>0</skip><success_rate>-Infinity</success_rate>",
         R"({"skip": 0, "success_rate": null, "total_tasks": 0, "applicable_tasks": 0})"},
        {"<pass>3</pass><fail>1</fail>", "KeyError"},
        {"<pass>2.0</pass><skip>0</skip>", "ValueError"},
        {"<pass></pass><skip>0</skip>", "TypeError"},
        {"<skip>0</skip><success_rate>sixty</success_rate>", "ValueError"},
        {"<skip>0</skip><success_rate/>", "TypeError"},
        {"<pass>9223372036854775807</pass><fail>1</fail><skip>0</skip>", "ValueError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.children);
        const std::string xml = R"(<r xmlns="urn:korvex:dorvik:results"><testsuite><summary>)" +
                                std::string(c.children) + "</summary></testsuite></r>";
        std::string got;
        try {
            got = dump(parse(xml)->summary);
        } catch (const runtime::Error& e) {
            got = e.kind();
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(LegacyXmlTest, SummaryFailures) {
    // No summary on the suite, or on a script: IndexError; the meta is already stored.
    EXPECT_THROW(parse(R"(<r xmlns="urn:korvex:dorvik:results"><testsuite/></r>)"), runtime::IndexError);
    // The fixture sets `reader` before it runs the parse, so the partial results can still be read
    // after the throw.
    EXPECT_EQ(dump(reader->results.at("meta").at("result_format")), R"("dorvik")");
    EXPECT_FALSE(reader->results.contains("summary"));
    EXPECT_THROW(parse(report("<testscript/>")), runtime::IndexError);
    // Here the suite has its summary and the script lacks one. The scripts list is already stored
    // by then, but the failed script is not in it.
    EXPECT_EQ(dump(reader->results.at("scripts")), "[]");
}

// Each row is a small report with its namespace bound in another way; `reads` tells whether its
// suite is found.
struct NamespaceCase {
    const char* name;
    const char* xml;
    bool reads;
};

// Elements are matched by namespace URI, so any prefix bound to it does as well as the default
// namespace.
TEST_F(LegacyXmlTest, Namespaces) {
    const NamespaceCase cases[] = {
        {"default", R"(<r xmlns="urn:korvex:dorvik:results"><testsuite><initinfo><name>n</name></initinfo>)"
                    R"(<summary><skip>0</skip></summary></testsuite></r>)", true},
        {"prefix", R"(<d:r xmlns:d="urn:korvex:dorvik:results"><d:testsuite><d:initinfo><d:name>n</d:name>)"
                   R"(</d:initinfo><d:summary><d:skip>0</d:skip></d:summary></d:testsuite></d:r>)", true},
        // The root's own name and namespace are never looked at.
        {"foreign root", R"(<other xmlns="urn:else" xmlns:d="urn:korvex:dorvik:results"><d:testsuite><d:initinfo>)"
                         R"(<d:name>n</d:name></d:initinfo><d:summary><d:skip>0</d:skip></d:summary></d:testsuite></other>)",
         true},
        {"wrong namespace", R"(<r xmlns="urn:korvex:other"><testsuite><initinfo><name>n</name></initinfo>)"
                            R"(<summary><skip>0</skip></summary></testsuite></r>)", false},
        {"no namespace", R"(<r><testsuite><initinfo><name>n</name><runtime>1:2:3</runtime></initinfo>)"
                         R"(<summary><skip>0</skip></summary></testsuite></r>)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.reads) {
            EXPECT_EQ(dump(parse(c.xml)->meta.at("suite_name")), R"("n")");
            continue;
        }
        // Nothing matches: every report field is empty, then the job summary is missing.
        EXPECT_THROW(parse(c.xml), runtime::IndexError);
        // The parse threw and returned nothing, so the meta is taken from the reader, which stored
        // it before the summary lookup failed.
        const Value& meta = reader->results.at("meta");
        // The last row carries the run time 1:2:3, which would convert to 3723.0 if it were found.
        // An empty text shows that the element was not matched.
        for (const char* key : {"suite_name", "result_id", "run_time", "exec_host", "job"})
            EXPECT_EQ(dump(meta.at(key)), R"("")") << key;
    }
}

// Hours, minutes and seconds become a float of seconds: 1 * 3600 + 2 * 60 + 3 = 3723.0. Parts are
// not held to a range, so 90 minutes give 5400.0, and -1 hour with 30 seconds gives -3570.0. Only
// a text of exactly three parts is converted. With fewer or more it comes back unchanged, and with
// three parts of which one is no integer it is a ValueError.
TEST(LegacyXmlConversions, RunTimes) {
    const std::pair<const char*, const char*> cases[] = {
        {"01:02:03", "3723.0"}, {"0:90:0", "5400.0"}, {" -1 : 0 : 30 ", "-3570.0"}, {"", R"("")"},
        {"62.5", R"("62.5")"},  {"1:00:00:00", R"("1:00:00:00")"},  {"1:02", R"("1:02")"},
        {"1:02:03.5", "ValueError"}, {"1::3", "ValueError"}, {"a:b:c", "ValueError"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        std::string got;
        try {
            got = dump(DorvikXMLResultParser::_process_runtime(Value(text)));
        } catch (const runtime::Error& e) {
            got = e.kind();
        }
        EXPECT_EQ(got, expected);
    }
    // A value that is already a number is returned as it is, not turned into 5.0.
    EXPECT_EQ(dump(DorvikXMLResultParser::_process_runtime(Value(5))), "5");
}

// The id is a long run of digits taken out of the text. The four digits of "0042" and the five of
// "12345" are too few, while the six full-width digits are enough, so digits beyond ASCII count as
// well. Without such a run the whole text is the id. The id stays a text, so the row with 24
// digits loses none of them.
TEST(LegacyXmlConversions, ResultIds) {
    const std::pair<const char*, const char*> cases[] = {
        {"job-20240301-0042", "20240301"},
        {"abc-12345-x", "abc-12345-x"},
        {"run123456789012345678901234", "123456789012345678901234"},
        {"", ""},
        {"id-\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94\xef\xbc\x95\xef\xbc\x96",  // full-width digits
         "\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94\xef\xbc\x95\xef\xbc\x96"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(DorvikXMLResultParser::_parse_result_id(Value(text)), Value(expected)) << text;
}

// An absolute name replaces the path, an empty path adds nothing, and a path that ends in a slash
// gets no second one. An empty name after a path still leaves the joining slash at the end.
TEST_F(LegacyXmlTest, SourceFileJoins) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"/tests/suite", "check.py", "/tests/suite/check.py"},
        {"", "check.py", "check.py"},
        {"/tests/suite", "/abs/check.py", "/abs/check.py"},
        {"/tests/suite/", "check.py", "/tests/suite/check.py"},
        {"/tests/suite", "", "/tests/suite/"},
        {"", "", ""},
    };
    for (const auto& [path, name, expected] : cases) {
        SCOPED_TRACE(std::string(path) + " + " + name);
        const std::string info = "<script><name>" + std::string(name) + "</name><path>" + path + "</path></script>";
        // These scripts have no sections, so index 0 is the script's own record, whose source file
        // is the joined path.
        EXPECT_EQ(sections(parse(report(script("", info))))[0].at("source_file"), Value(expected));
    }
}

TEST_F(LegacyXmlTest, TextsAndTags) {
    dir.write("t.xml", R"(<r xmlns="urn:korvex:dorvik:results" xmlns:o="urn:else"><a>  </a><b><c/>tail</b><o:step/><step/></r>)");
    const auto tree = korvex::log::commands::parser::legacy_xml::load_report_tree((dir.path() / "t.xml").string());
    const auto root = tree.root();
    // A text of blanks counts as a text and is not replaced by a default.
    EXPECT_EQ(DorvikXMLResultParser::_get_text(root, "./x:a"), Value("  "));
    // In `b` the word "tail" follows the child `c`, so it is not the element's leading text and
    // the default is returned.
    EXPECT_EQ(DorvikXMLResultParser::_get_text(root, "./x:b", "d"), Value("d"));
    EXPECT_EQ(DorvikXMLResultParser::_get_text(root, "./x:none", 0), Value(0));
    EXPECT_EQ(DorvikXMLResultParser::_remove_ns("{urn:korvex:dorvik:results}step"), "step");
    // Only the report's own namespace is removed. Another one stays in the tag, which keeps a
    // foreign "step" apart from a real one when tags are compared.
    EXPECT_EQ(DorvikXMLResultParser::_remove_ns("{urn:else}step"), "{urn:else}step");
    std::vector<std::string> tags;
    for (auto child : root.children()) tags.push_back(korvex::log::commands::parser::legacy_xml::local_tag(child));
    EXPECT_EQ(tags, (std::vector<std::string>{"a", "b", "{urn:else}step", "step"}));
}

// A report with a document type declaration is read through the document layer: its internal
// entities are expanded, in texts and attributes, as in a report without one.
TEST_F(LegacyXmlTest, ReportsWithADocumentType) {
    // The entity n is declared only in the document type added below. The plain report would not
    // parse as it stands and serves as the base for both variants.
    const std::string body = R"(<testcase><initinfo><name>&n; &amp; co</name><id name="&n;"/>)"
                             R"(<logfile begin="1">l</logfile><xref/></initinfo><result>ok</result></testcase>)";
    const std::string plain = report(script(body));
    const std::string with_doctype = R"(<?xml version="1.0"?><!DOCTYPE results [<!ENTITY n "vlan">]>)" + plain;
    auto a = dump(sections(parse(with_doctype))[1]);
    EXPECT_NE(a.find(R"("section_name": "vlan & co", "section_id": "vlan")"), std::string::npos) << a;
    std::string without = plain;
    // Each turn replaces the three characters of one "&n;". The loop ends because "vlan" brings in
    // no new one, and "&amp;" is left for the XML parser.
    for (size_t at; (at = without.find("&n;")) != std::string::npos;) without.replace(at, 3, "vlan");
    // The test case has no steps and so no random step ids, which lets the two dumps be compared
    // as whole texts.
    EXPECT_EQ(dump(sections(parse(without))[1]), a);
    // Both paths keep "&" in attribute values.
    auto amp = parse(report(script(R"(<testcase><initinfo><id name="a&amp;b&#38;c"/><logfile/><xref/></initinfo></testcase>)")));
    // The named and the numeric form of the ampersand must give the same character.
    EXPECT_EQ(dump(sections(amp)[1].at("section_id")), R"("a&b&c")");
}

TEST_F(LegacyXmlTest, HostileReports) {
    // The entity refers to a file outside the report. The parse must fail, not go on with an empty
    // name or with the file's text.
    const std::string xxe = R"(<?xml version="1.0"?><!DOCTYPE r [<!ENTITY x SYSTEM "file:///etc/passwd">]>)"
                            R"(<r xmlns="urn:korvex:dorvik:results"><testsuite><initinfo><name>&x;</name>)"
                            R"(</initinfo><summary><skip>0</skip></summary></testsuite></r>)";
    EXPECT_THROW(parse(xxe), runtime::Error);
    std::string bomb = R"(<?xml version="1.0"?><!DOCTYPE r [<!ENTITY a "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa">)";
    // Each of the ten levels from b to k repeats the one below ten times, so a single "&k;" stands
    // for ten to the tenth power copies of a. The report itself stays small, and the parse must
    // give up with an error.
    for (char level = 'b'; level <= 'k'; ++level) {
        const std::string below = std::string("&") + char(level - 1) + ";";
        bomb += std::string("<!ENTITY ") + level + " \"" + below + below + below + below + below + below + below +
                below + below + below + "\">";
    }
    bomb += R"(]><r xmlns="urn:korvex:dorvik:results"><testsuite><initinfo><name>&k;</name></initinfo>)"
            R"(<summary><skip>0</skip></summary></testsuite></r>)";
    EXPECT_THROW(parse(bomb), runtime::Error);
    // A report cut off in the middle is raised as runtime::Error too, like the two above.
    EXPECT_THROW(parse("<r xmlns=\"urn:korvex:dorvik:results\"><testsuite>"), runtime::Error);
}

// Through the registry: the entry sits between the native reports and output.xml, and an
// archive holding ResultsDetails.xml opens with this reader.
TEST(LegacyXmlArchive, TheRegistryWalk) {
    korvex::log::commands::parser::init();
    std::vector<std::string> names;
    for (const auto& entry : korvex::log::commands::parser::FILE2PARSER()) names.push_back(entry.file_name);
    // A name that is not found gives the length of the list. The check against names.size() below
    // therefore shows that the entry is really there.
    auto at = [&](const char* name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
    EXPECT_LT(at("results.yaml"), at("ResultsDetails.xml"));
    EXPECT_LT(at("ResultsDetails.xml"), at("output.xml"));
    ASSERT_LT(at("ResultsDetails.xml"), static_cast<std::ptrdiff_t>(names.size()));

    support::TempDir tmp;
    const std::string zip = (tmp.path() / "legacy.zip").string();
    support::ZipBuilder()
        .file("ResultsDetails.xml", fixture("numbering.xml"))
        .file("TaskLog.Task-1", std::string(400, 'x'))
        .write(zip);
    korvex::log::commands::Archive archive(zip);
    auto result = support::run_loop(archive.parse_archive());
    EXPECT_EQ(archive._result_parser, "ResultsDetails.xml");
    // The same ten records as when this report is parsed from a plain directory.
    EXPECT_EQ(result->sections_dict->size(), 10u);
    Value page = support::run_loop(result->get_section("4")->read_logs());
    // Section 4 is the subsection "configure". It gets 60 of the 400 characters, so its log_size
    // cuts the page out of the task's log inside the zip.
    EXPECT_EQ(page.at("file_content").as_text().size(), 60u);
}

}  // namespace
