/*
 * Checks how section records and their steps come out of the scripts of a report: numbering,
 * parent chains, field fallbacks, step flattening and log reading. The tests build XML from small
 * string pieces, or take a stored report, and pass it through the fixture's parse. Records are
 * then compared by their JSON text, so key order and the difference between a number and a text
 * count as much as the value. Each parse overwrites the same report file and replaces the
 * fixture's reader, so a test with several reports checks one before it goes on to the next.
 */
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <set>

#include "legacy_xml_fixture.hpp"
#include "runtime/error.hpp"

namespace {

using namespace legacy_xml_test;

// A step with the fields every step record needs, holding `inner` (more fields, nested steps).
std::string step(const std::string& id, const std::string& inner = "") {
    // The empty logfile and xref come before `inner`, and the first field of a name counts, so
    // another logfile or xref passed in `inner` would have no effect. A step that must lack one of
    // them, or fill it, has to be written out by hand.
    return "<step><id>" + id + "</id><logfile/><xref/>" + inner + "</step>";
}

// Ids keep counting from one script to the next: the first script takes 1 to 9, so the only record
// of the second is 10. The parents list runs from the script down to the direct parent, so its
// last entry equals parent_id.
TEST_F(LegacyXmlTest, NumberingAndAncestry) {
    auto result = parse(fixture("numbering.xml"));
    EXPECT_EQ(outline(result), (std::vector<std::string>{
                                   "1 testscript l2.py <None> []",
                                   "2 commonSetup common_setup <1> [1]",
                                   "3 subsection connect <2> [1, 2]",
                                   "4 subsection configure <2> [1, 2]",
                                   "5 testcase vlan <1> [1]",
                                   "6 subtest ports <5> [1, 5]",
                                   "7 testsection ports up <6> [1, 5, 6]",
                                   "8 testsection verify vlan <5> [1, 5]",
                                   "9 commonCleanup commonCleanup <1> [1]",
                               }));
    EXPECT_EQ(outline(result, 1), (std::vector<std::string>{"10 testscript bare.py <None> []"}));
    // One dictionary covers both scripts: nine records from the first and one from the second.
    EXPECT_EQ(result->sections_dict->size(), 10u);

    const auto& records = sections(result);
    // The test case: times and result from the element, the rest from its initinfo.
    const Value& testcase = records[4];
    // The whole record is compared, which fixes the order of its keys too. Log offsets are numbers
    // here while source_line stays the text "30", and a record without steps holds an empty text,
    // not an empty list.
    std::string steps_free = dump(testcase);
    EXPECT_EQ(steps_free,
              R"({"parent_id": "1", "result": "failed", "start_time": "", "stop_time": "", "run_time": "", )"
              R"("parents": [1], "sequence_number": 5, "id": "5", "section_name": "vlan", "section_id": "tc-vlan", )"
              R"("section_type": "testcase", "description": "", "log_file": "TaskLog.Task-1", "log_start": 120, )"
              R"("log_size": 200, "source_file": "/tests/suite/l2.py", "source_line": "30", "steps": ""})");
    EXPECT_EQ(dump(records[7].at("result")), R"("failed")");  // written FAILED
    // Without name or id a common section takes its type; "begin" alone leaves no size.
    EXPECT_EQ(dump(records[8].at("section_id")), R"("commonCleanup")");
    EXPECT_EQ(dump(records[8].at("log_start")), "320");
    EXPECT_EQ(dump(records[8].at("log_size")), "-1");
    // The number 0 is the fallback for a line that is absent or empty. A line the report does give
    // stays a text, so code that reads source_line meets both types.
    EXPECT_EQ(dump(records[8].at("source_line")), "0");

    // Index 2 is the subsection "connect". A step's run time becomes a number of seconds, as a
    // section's does, but begin and size are not converted as they are for a section.
    const Value& connect_step = records[2].at("steps")[size_t{0}];
    EXPECT_EQ(dump(connect_step.at("run_time")), "2.0");
    EXPECT_EQ(dump(connect_step.at("result")), R"("passed")");
    EXPECT_EQ(dump(connect_step.at("log_start")), R"("0")");  // step offsets stay texts
    EXPECT_EQ(dump(connect_step.at("log_size")), R"("30")");
}

// Subtests of a test case are numbered before its plain sections: A is written first but gets 5,
// because B and its B1 take 3 and 4. A subtest inside a subtest gives no record, nor does anything
// in it. Other children count as sections only when they have a result, which leaves out the note.
TEST_F(LegacyXmlTest, TestCaseOrderAndNestedSubtests) {
    const std::string body =
        "<testcase><initinfo>" + kSectionTail + "</initinfo>"
        "<a><name>A</name><result>passed</result>" + kSectionTail + "</a>"
        "<subtest><initinfo><name>B</name>" + kSectionTail + "</initinfo>"
        "<b1><name>B1</name><result>passed</result>" + kSectionTail + "</b1>"
        "<subtest><initinfo><name>inner</name>" + kSectionTail + "</initinfo>"
        "<x><result>passed</result>" + kSectionTail + "</x></subtest>"
        "</subtest>"
        "<c><result>passed</result>" + kSectionTail + "</c>"
        "<note><name>no result, no section</name></note>"
        "</testcase>"
        "<commonCleanup><subSection><name>sub</name>" + kSectionTail + "</subSection>" + kSectionTail +
        "</commonCleanup>";
    auto result = parse(report(script(body)));
    // The test case has no name and is called "initinfo", after the element its fields are read
    // from and not after its own tag. The section c has no name either and takes its tag.
    EXPECT_EQ(outline(result), (std::vector<std::string>{
                                   "1 testscript s.py <None> []",
                                   "2 testcase initinfo <1> [1]",
                                   "3 subtest B <2> [1, 2]",
                                   "4 testsection B1 <3> [1, 2, 3]",
                                   "5 testsection A <2> [1, 2]",
                                   "6 testsection c <2> [1, 2]",
                                   "7 commonCleanup commonCleanup <1> [1]",
                                   "8 subsection sub <7> [1, 7]",
                               }));
}

// Each row puts one test section into a minimal test case and looks at a single field of its
// record, or at the kind of the error that came instead.
TEST_F(LegacyXmlTest, SectionFields) {
    struct Case {
        const char* name;
        std::string section;  // a test section element
        const char* key;
        const char* expected;
    };
    // The rows mark where a fallback ends. An id without a name attribute takes the section name,
    // but an empty attribute is kept as an empty id. An empty logfile or xref gives default
    // values, while a missing one is an IndexError. Offsets may have blanks around them, as " 7 "
    // does, but "ten" and "1.5" are refused. Results are lowercased, and times keep even their
    // blanks.
    const Case cases[] = {
        {"no result text", "<t><result/>" + kSectionTail + "</t>", "result", R"("")"},
        {"capitals", "<t><result>PaSSed</result>" + kSectionTail + "</t>", "result", R"("passed")"},
        {"times as written", "<t><result>x</result><starttime> 10:00 </starttime>" + kSectionTail + "</t>",
         "start_time", R"(" 10:00 ")"},
        {"named after its tag", "<verify_ports><result>x</result>" + kSectionTail + "</verify_ports>",
         "section_name", R"("verify_ports")"},
        {"id without name attribute", "<t><result>x</result><name>n</name><id/>" + kSectionTail + "</t>",
         "section_id", R"("n")"},
        {"empty id attribute", "<t><result>x</result><name>n</name><id name=\"\"/>" + kSectionTail + "</t>",
         "section_id", R"("")"},
        {"no log attributes", "<t><result>x</result>" + kSectionTail + "</t>", "log_size", "-1"},
        {"begin and size", "<t><result>x</result><logfile begin=\" 7 \" size=\"9\">l</logfile><xref/></t>", "log_size",
         "9"},
        {"empty line", "<t><result>x</result><logfile/><xref><line/></xref></t>", "source_line", "0"},
        {"line as text", "<t><result>x</result><logfile/><xref><file>f.py</file><line>12</line></xref></t>",
         "source_line", R"("12")"},
        {"no steps", "<t><result>x</result>" + kSectionTail + "</t>", "steps", R"("")"},
        {"bad section run time", "<t><result>x</result><runtime>1:02:03.5</runtime>" + kSectionTail + "</t>",
         "run_time", "ValueError"},
        {"bad begin", "<t><result>x</result><logfile begin=\"ten\"/><xref/></t>", "log_start", "ValueError"},
        {"bad size", "<t><result>x</result><logfile size=\"1.5\"/><xref/></t>", "log_size", "ValueError"},
        {"no logfile", "<t><result>x</result><xref/></t>", "log_file", "IndexError"},
        {"no xref", "<t><result>x</result><logfile/></t>", "source_file", "IndexError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = "<testcase><initinfo>" + kSectionTail + "</initinfo>" + c.section + "</testcase>";
        std::string got;
        try {
            // Index 0 is the script, 1 the test case and 2 the section of this row. The parse is
            // inside the try so that a failing row yields its error kind and the loop goes on.
            got = dump(sections(parse(report(script(body))))[2].at(c.key));
        } catch (const runtime::Error& e) {
            // The other expected values are numbers or quoted JSON texts, so a bare kind such as
            // ValueError cannot be mistaken for a field's value.
            got = e.kind();
        }
        EXPECT_EQ(got, c.expected);
    }
    // A test case needs its initinfo; a common set-up without name or id takes its type.
    EXPECT_THROW(parse(report(script("<testcase><result>x</result></testcase>"))), runtime::IndexError);
    // Only the first common set-up of a script becomes a record. The one named "2nd" is dropped
    // and uses up no id.
    auto result = parse(report(script("<commonSetup>" + kSectionTail + "</commonSetup><commonSetup><name>2nd</name>" +
                                      kSectionTail + "</commonSetup>")));
    EXPECT_EQ(outline(result), (std::vector<std::string>{"1 testscript s.py <None> []",
                                                         "2 commonSetup commonSetup <1> [1]"}));
    EXPECT_EQ(dump(sections(result)[1].at("section_id")), R"("commonSetup")");
}

// Nested steps end up in one flat list, each step before its children. A step record has no field
// for its depth or parent, so the nesting shows only in the ids chosen here.
TEST_F(LegacyXmlTest, StepsFlattenInPreOrder) {
    // Steps three deep, a step without xref, a step whose run time is no time, and a "step"
    // directly under a test case (not read: a test case's steps are those of its initinfo).
    const std::string steps =
        step("1", step("1.1", step("1.1.1") + step("1.1.2")) + step("1.2")) +
        "<step><id>2</id><name>no xref</name><logfile begin=\"5\">l</logfile></step>" +
        "<step><id>3</id><runtime>1:x:3</runtime><logfile/><xref/>" + step("3.1") + "</step>" + step("4");
    const std::string body = "<testcase><initinfo>" + kSectionTail + steps + "</initinfo>" + step("ignored") +
                             "</testcase>";
    auto result = parse(report(script(body)));
    const runtime::List& list = sections(result)[1].at("steps").as_list();
    std::vector<std::string> ids;
    // The default "-" marks a record without a step_id. Step 3 fails on its run time and leaves an
    // empty record in its place, yet its child 3.1 is still read.
    for (const Value& s : list) ids.push_back(runtime::str(s.get("step_id", "-")));
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "1.1", "1.1.1", "1.1.2", "1.2", "2", "-", "3.1", "4"}));

    // Without an xref the record keeps what was gathered up to the log fields and lacks the source
    // fields and the id. A bad run time costs more: the next record has lost even its step_id.
    EXPECT_EQ(dump(list[5]), R"({"step_id": "2", "step_name": "no xref", "start_time": "", "stop_time": "", )"
                             R"("run_time": "", "result": "", "log_file": "l", "log_start": "5", "log_size": -1})");
    EXPECT_EQ(dump(list[6]), "{}");
    // Every complete step has a new random uuid4 id.
    static const RE2 kUuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (const Value& s : list) {
        if (!s.contains("id")) continue;
        const std::string& id = s.at("id").as_text();
        EXPECT_TRUE(RE2::FullMatch(id, kUuid4)) << id;
        seen.insert(id);
    }
    // Nine records less the two incomplete ones leave seven. A repeated id would make the set
    // smaller.
    EXPECT_EQ(seen.size(), 7u);
    std::vector<std::string> keys;
    // The id comes last, after the source fields, which fits the step without xref having neither.
    for (const auto& [key, value] : list[0].as_map()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"step_id", "step_name", "start_time", "stop_time", "run_time", "result",
                                              "log_file", "log_start", "log_size", "source_file", "source_line", "id"}));
    EXPECT_EQ(dump(list[0].at("source_line")), "0");
}

TEST_F(LegacyXmlTest, StepFieldsAreTheFirstOfTheirNameInTheReportNamespace) {
    // A field of another namespace is no field; of repeated fields the first counts, even when
    // it is empty; a nested step in no namespace is read (its fields, in no namespace, are not),
    // one in another namespace is not.
    const std::string body =
        R"(<testcase xmlns:o="urn:else"><initinfo>)" + kSectionTail +
        R"(<step><o:id>foreign</o:id><id>a</id><id>b</id><name></name><name>second</name>)"
        R"(<logfile begin="1" size="2">l</logfile><logfile>m</logfile>)"
        R"(<xref><o:file>f0</o:file><file>f1</file><file>f2</file><line>7</line></xref>)"
        R"(<step xmlns=""><id>bare</id><logfile/><xref/></step><o:step><id>foreign step</id></o:step></step>)"
        "</initinfo></testcase>";
    auto result = parse(report(script(body)));
    const runtime::List& list = sections(result)[1].at("steps").as_list();
    ASSERT_EQ(list.size(), 2u);
    Value first = list[0];
    // The id is random, so it is taken out before the record is compared with a fixed text.
    first.as_map().erase("id");
    EXPECT_EQ(dump(first), R"({"step_id": "a", "step_name": "", "start_time": "", "stop_time": "", "run_time": "", )"
                           R"("result": "", "log_file": "l", "log_start": "1", "log_size": "2", )"
                           R"("source_file": "f1", "source_line": "7"})");
    // The step in no namespace is found but none of its children are, its logfile and xref
    // included. Its record therefore ends at an empty log_file, with no offsets, source fields or
    // id.
    EXPECT_EQ(dump(list[1]), R"({"step_id": "", "step_name": "", "start_time": "", "stop_time": "", )"
                             R"("run_time": "", "result": "", "log_file": ""})");
}

// log_file values come from the report: a section's log is read only inside the archive's
// directory.
TEST_F(LegacyXmlTest, LogFilesStayInsideTheArchive) {
    // Each character of the log is its own offset, so begin 2 with size 3 must give "234".
    dir.write("logs/task.log", "0123456789");
    const std::string body = "<commonSetup><logfile begin=\"2\" size=\"3\">logs/task.log</logfile><xref/>"
                             "<subSection><logfile>../outside.log</logfile><xref/></subSection>"
                             "<subSection><logfile>/etc/passwd</logfile><xref/></subSection>"
                             "</commonSetup>";
    // Parsing takes these log paths without complaint. The refusal comes only when a section's log
    // is read.
    auto result = parse(report(script(body)));
    EXPECT_EQ(support::run_loop(result->get_section("2")->read_logs()).at("file_content"), Value("234"));
    // Sections 3 and 4 are the two subsections: one path climbs out of the directory with "..",
    // the other is absolute. Both must end in the message for a section that has no logfile.
    for (const char* id : {"3", "4"}) {
        SCOPED_TRACE(id);
        try {
            support::run_loop(result->get_section(id)->read_logs());
            // Reached only when the read raised nothing. Without it, a successful read would let
            // the test pass.
            ADD_FAILURE() << "read a log outside the archive";
        } catch (const runtime::Error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Section ") + id + " doesn't have a logfile.");
        }
    }
}

}  // namespace
