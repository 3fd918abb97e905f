// The records streamed from output.xml against those the kept tree gives: the same results for
// the files Robot Framework writes and for the odd shapes a file can take, and the tree way
// (through `parse`) wherever the stream gives up.
#include <gtest/gtest.h>

#include "korvex/log/commands/parser/robot/robot_stream.hpp"
#include "robot_fixture.hpp"
#include "runtime/error.hpp"

namespace {

using namespace robot_test;
using korvex::log::commands::parser::stream_robot_records;

// Compares the two ways as plain text, so a mismatch prints as two readable strings. `parse` fills
// the inherited `reader`, while the tree side builds a reader of its own, which keeps its results
// and its sequence number apart from those of the first run.
struct RobotStreamTest : RobotReaderTest {
    // The results of `parse` (which streams when it can) and of the tree way, or the errors
    // they raise, side by side.
    void expect_same_as_tree(const std::string& xml) {
        std::string streamed;
        try {
            parse(xml);
            // The sequence number is part of the text, so two ways that give equal results but
            // have counted differently still fail the comparison.
            streamed = dump(reader->results) + " " + std::to_string(reader->_sequence_number);
        } catch (const runtime::Error& e) {
            // The message takes the place of the results, so one way raising while the other
            // succeeds shows up as a difference too.
            streamed = e.what();
        }
        std::string tree;
        try {
            auto by_tree = std::make_shared<RobotReader>(archive);
            const auto root = by_tree->get_root();
            // These calls do the tree way's work by hand from the root element, with no attempt to
            // stream.
            by_tree->_parse_job_info(root, "robot");
            by_tree->_parse_job(root);
            by_tree->_parse_job_summary(root);
            tree = dump(by_tree->results) + " " + std::to_string(by_tree->_sequence_number);
        } catch (const runtime::Error& e) {
            tree = e.what();
        }
        EXPECT_EQ(streamed, tree);
    }
    // Asks the stream function directly whether it takes the text; an empty optional means that it
    // gave up. `parse` cannot answer this, because it falls back to the tree without a sign in its
    // results.
    bool streams(const std::string& xml) {
        dir.write("output.xml", xml);
        return stream_robot_records((dir.path() / "output.xml").string(), 0).has_value();
    }
};

TEST_F(RobotStreamTest, FilesRobotFrameworkWrites) {
    for (const char* name : {"rf6-file.xml", "rf6-dir.xml", "rf6-rebot-merged.xml", "rf6-rebot-removed.xml"}) {
        SCOPED_TRACE(name);
        // If the stream refused the file, the comparison below would set the tree against itself
        // and prove nothing.
        EXPECT_TRUE(streams(fixture(name)));
        expect_same_as_tree(fixture(name));
    }
}

TEST_F(RobotStreamTest, OddShapes) {
    // The status shared by the cases passes and lasts 1.5 seconds. Its start has three fraction
    // digits and its end only one, so both lengths are read.
    const std::string st = R"(<status status="PASS" starttime="20240301 10:00:00.000" endtime="20240301 10:00:01.5"/>)";
    const std::string stats = R"(<statistics><total><stat pass="1" fail="0">All Tests</stat></total>)"
                              R"(<suite><stat id="s1" pass="1" fail="0">S</stat></suite></statistics>)";
    // Puts the body into one suite that already ends with its own status, so a case supplies only
    // the suite's children. The statistics say one pass whatever the body holds.
    auto doc = [&](const std::string& suite_body) {
        return R"(<robot><suite id="s1" name="S">)" + suite_body + st + "</suite>" + stats + "</robot>";
    };
    struct Case {
        std::string label;
        std::string xml;
        bool streams;  // false: the tree way decides
    } cases[] = {
        {"docs with markup, references, CDATA and blanks",
         doc(R"(<test name="t"><doc>a &amp; b<!-- c --><![CDATA[ <d> ]]>&#233;<b>bold</b> after</doc>)"
             R"(<kw name="k"><doc>  </doc>)" + st + R"(</kw><kw><doc>x<i/>y</doc><doc>second</doc>)" + st +
             "</kw>" + st + "</test>"),
         true},
        {"statuses and docs after the first, a keyword's doc child of its own",
         doc(R"(<test id="t1" name="t">)" + st + R"(<status status="FAIL" starttime="N/A" endtime="N/A"/>)" +
             R"(<doc/><doc>late</doc><doc name="d"><doc>inner</doc>)" + st + R"(</doc><kw type="IF"><doc/>)" + st +
             "</kw></test>"),
         true},
        {"namespaced attributes do not count",
         R"(<robot xmlns:x="urn:x"><suite id="s1" name="S" x:source="/x"><test name="t" x:id="no"><kw x:name="n" )"
         R"(type="FOR"><doc>d</doc>)" + st + "</kw>" + st + "</test>" + st + "</suite>" + stats + "</robot>",
         true},
        {"nested suites, several top suites, statistics first",
         "<robot>" + stats + R"(<suite id="s1" name="A"><suite id="s1-s1" name="B"><test name="t">)" + st +
             "</test>" + st + R"(</suite><test name="u">)" + st + "</test>" + st + R"(</suite><suite id="s2" )"
             R"(name="C" source="/c">)" + st + "</suite></robot>",
         true},
        {"a suite without status", doc("").substr(0, doc("").find(st)) + "</suite>" + stats + "</robot>", false},
        {"a status child of a test with a doc", doc(R"(<test name="t"><status status="PASS"><doc>d</doc></status>)" +
                                                   st + "</test>"),
         false},
        {"a time that is no time", doc(R"(<test name="t"><status status="PASS" starttime="x" endtime="y"/></test>)"),
         false},
        {"a test without name", doc("<test>" + st + "</test>"), false},
        {"a document type", "<!DOCTYPE robot>" + doc(R"(<test name="t">)" + st + "</test>"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The flag is checked in both directions: a shape that starts or stops streaming fails
        // here even though the results still agree with the tree's.
        EXPECT_EQ(streams(c.xml), c.streams);
        expect_same_as_tree(c.xml);
    }
}

// Where the stream gives up, `parse` raises what the tree way raises.
TEST_F(RobotStreamTest, ErrorsAreTheTreeWays) {
    const std::string file = fixture("rf6-file.xml");
    // Each entry pairs a damaged copy of the file with a piece of the expected message: a test
    // that has lost its name, a start time in no known form, and a file without its last 20
    // characters, whose XML ends too early.
    for (const auto& [xml, error] : std::vector<std::pair<std::string, std::string>>{
             {cut(file, R"(<test id="s1-t1" name="Create VLANs")", R"(<test id="s1-t1")"), "'name'"},
             {cut(file, R"(starttime="20261214 10:01:43.450")", R"(starttime="1")"), "does not match"},
             {file.substr(0, file.size() - 20), "output.xml:"},
         }) {
        // The stream has to give up first, otherwise the error caught below would not be the tree
        // way's.
        EXPECT_FALSE(streams(xml));
        try {
            parse(xml);
            // A parse that returns normally never reaches the handler, so without this line the
            // test would pass.
            ADD_FAILURE() << "parsed";
        } catch (const runtime::Error& e) {
            EXPECT_NE(std::string(e.what()).find(error), std::string::npos) << e.what();
        }
    }
}

}  // namespace
