// The message log of Robot sections, against output files written by Robot Framework.
#include <gtest/gtest.h>

#include "korvex/log/commands/parser/core/results_core.hpp"
#include "robot_fixture.hpp"
#include "support/served_archive.hpp"
#include "support/zip_builder.hpp"

namespace {

using namespace robot_test;

struct RobotMessages : RobotReaderTest {
    std::shared_ptr<BaseResultsParser> result;
    void SetUp() override { result = parse(fixture("rf6-dir.xml")); }
    Value page(const char* id, int64_t offset = 0, int64_t limit = -1) {
        return support::run_loop(result->get_section(id)->get_robot_log_content(offset, limit));
    }
    std::vector<std::string> texts(const char* id) {
        std::vector<std::string> out;
        const Value messages = page(id).at("file_content");
        for (const Value& m : messages.as_list()) out.push_back(m.as_list()[2].as_text());
        return out;
    }
    static bool has(const std::vector<std::string>& texts, const std::string& text) {
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
};

TEST_F(RobotMessages, FailuresNestedInKeywordsAreShown) {
    // 14: "Run Keyword And Expect Error", whose failing "Fail" runs inside it.
    EXPECT_EQ(result->get_section("14")->at("section_name"), Value("Run Keyword And Expect Error"));
    EXPECT_TRUE(has(texts("14"), "vlan 99 does not exist"));
    // 23: "Port Fast Disabled" fails two user keywords deep, in keywords that are no sections.
    const auto failing = texts("23");
    ASSERT_TRUE(has(failing, "port Gi1/0/1 has portfast enabled"));
    const Value messages = page("23").at("file_content");
    const Value first = messages.as_list()[0];
    EXPECT_EQ(first.as_list()[1], Value("FAIL"));
    EXPECT_EQ(first.as_list()[0], Value("20261214 10:01:42.568"));
}

TEST_F(RobotMessages, SuitesTestsAndKeywordsOfADirectoryRun) {
    const auto all = texts("1");
    EXPECT_EQ(all.front(), "Preparing switch lab");  // the top suite's setup
    EXPECT_TRUE(has(all, "port Gi1/0/1 has portfast enabled"));
    const auto stp = texts("21");
    EXPECT_TRUE(has(stp, "root is switch1"));
    EXPECT_FALSE(has(stp, "connect to switch1"));
    EXPECT_EQ(page("1").at("count").as_int(), page("2").at("count").as_int() + page("21").at("count").as_int() + 1);
    // The test's messages: its setup, the FOR body's, the user keyword's, its teardown.
    const auto create = texts("3");
    EXPECT_EQ(create.front(), "connect to switch1");
    EXPECT_TRUE(has(create, "vlan 20 created"));
    EXPECT_TRUE(has(create, "Ünïcödé & <xml> \"quotes\""));
    EXPECT_EQ(create.back(), "disconnect from switch1");
    // A keyword section is its own element: each of the test's two Log keywords has its message.
    EXPECT_EQ(result->get_section("5")->at("section_name"), Value("Log"));
    EXPECT_EQ(texts("4"), (std::vector<std::string>{"connect to switch1"}));
    EXPECT_EQ(texts("5"), (std::vector<std::string>{"disconnect from switch1"}));
    EXPECT_EQ(page("3", 1, 2).at("file_content").size(), 2u);
}

TEST_F(RobotMessages, AMessageWithoutTextIsEmptyText) {
    result = parse(cut(fixture("rf6-file.xml"), R"(level="INFO">connect to switch1</msg>)", R"(level="INFO"/>)"));
    const Value messages = page("2").at("file_content");
    const Value first = messages.as_list()[0];
    EXPECT_EQ(first.as_list()[2], Value(""));
}

// Every section's messages, read from SAX events, are those libxml2's reader gives, which reads
// a document with a document type declaration (and anything the events leave to it).
TEST_F(RobotMessages, EventsAndReaderAgree) {
    std::vector<std::string> files;
    for (const char* name : {"rf6-file.xml", "rf6-dir.xml", "rf6-rebot-merged.xml", "rf6-rebot-removed.xml"})
        files.push_back(fixture(name));
    // A message inside a message, which the reader takes one way when written as an empty element.
    files.push_back(cut(files[0], R"(level="INFO">connect to switch1</msg>)",
                        R"(level="INFO">connect<msg timestamp="x" level="DEBUG"/> to switch1</msg>)"));
    for (const std::string& xml : files) {
        SCOPED_TRACE(xml.substr(0, 300));
        auto read_all = [&](const std::string& text) {
            result = parse(text);
            std::vector<std::string> pages;
            for (const auto& view : result->sections_dict->views()) {
                pages.push_back(dump(support::run_loop(view->get_robot_log_content(0, -1))));
                pages.push_back(dump(support::run_loop(view->get_robot_log_content(1, 3))));
            }
            return pages;
        };
        const auto by_events = read_all(xml);
        const size_t prolog = xml.find("?>") + 2;
        const auto by_reader = read_all(xml.substr(0, prolog) + "<!DOCTYPE robot>" + xml.substr(prolog));
        EXPECT_EQ(by_events, by_reader);
        EXPECT_GT(by_events.size(), 30u);
    }
}

// Keywords of one name in one test (here a passing Log before a failing one): each section
// shows its own keyword's messages, however the file is read; the test shows them all.
TEST_F(RobotMessages, KeywordsOfOneNameEachShowTheirOwn) {
    const std::string file = cut(fixture("rf6-file.xml"), R"(<kw name="Should Be Equal" library="BuiltIn">)",
                                 R"(<kw name="Log" library="BuiltIn">)");
    const size_t prolog = file.find("?>") + 2;
    struct Reading {
        const char* what;
        std::string xml;
        bool index;
    };
    for (const Reading& r : {Reading{"noted ranges", file, true}, Reading{"whole file", file, false},
                             Reading{"document type", file.substr(0, prolog) + "<!DOCTYPE robot>" + file.substr(prolog), true}}) {
        SCOPED_TRACE(r.what);
        result = parse(r.xml);
        if (!r.index) reader->message_index = nullptr;
        std::vector<std::string> rows;
        std::string test_id;
        for (const Value& s : result->scripts.as_list()[0].at("sections").as_list()) {
            if (s.at("section_name") == Value("Delete Unknown VLAN")) test_id = s.at("id").as_text();
            if (test_id.empty() || s.at("parent_id") != Value(test_id)) continue;
            const auto messages = texts(s.at("id").as_text().c_str());
            rows.push_back(s.at("section_name").as_text() + ": " + std::to_string(messages.size()) + " " +
                           (messages.empty() ? "" : messages.front()));
        }
        EXPECT_EQ(rows, (std::vector<std::string>{
                            "Log: 1 connect to switch1",
                            "Run Keyword And Expect Error: 2 vlan 99 does not exist",
                            "Log: 3 Argument types are:\n<class 'int'>\n<class 'int'>",
                            "Log: 1 disconnect from switch1",
                        }));
        EXPECT_EQ(page(test_id.c_str()).at("count"), Value(7));
    }

    // The same over HTTP, as the page asks for a section's log.
    const auto zip = dir.path() / "robot.zip";
    support::ZipBuilder().file("output.xml", file).write(zip.string());
    support::ServedArchive served(zip, dir.path());
    const Value results = served.results();
    const Value& sections = results.at("scripts")[0].at("sections");
    int failing_logs = 0;
    for (const Value& s : sections.as_list()) {
        if (s.at("section_name") != Value("Log") || s.at("result") != Value("failed")) continue;
        ++failing_logs;
        const Value page = served.log(s);
        ASSERT_EQ(page.at("count"), Value(3));
        EXPECT_EQ(page.at("file_content")[1][1], Value("FAIL"));
        EXPECT_EQ(page.at("file_content")[1][2], Value("counters differ:\nexpected 1\ngot 2"));
    }
    EXPECT_EQ(failing_logs, 1);
}

}  // namespace
