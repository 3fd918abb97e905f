// The first error answer of a section: the line a failing section's log opens at, found in the
// section's byte range of a shared task log.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>

#include "korvex/log/commands/web/server.hpp"
#include "runtime/json/json.hpp"
#include "server_fixture.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using runtime::Value;

const std::string S1 = "/private/v1/standalone/results/LOG0000001/sections/";

// Task-log lines as the logging side writes them: a record, or raw device output.
struct TaskLog {
    // Grows line by line, so size() taken between two calls is the byte offset at which the next
    // line will start. SetUp cuts its sections out of the log this way.
    std::string text;
    int seq = 0;
    void record(const std::string& message, const std::string& tag = "SCRIPT-6-INFO") {
        text += std::to_string(++seq) + ": demo-host: 2026-12-14T06:21:40: %" + tag +
                ": %[pid=3104][pname=Task-4]: " + message + "\n";
    }
    void raw(int lines) {
        // The third octet runs from 0 to 249 and so has one to three digits. Lines differ in
        // length, and a byte offset cannot be had by multiplying a line number.
        for (int i = 0; i < lines; ++i) text += "  B    10.9." + std::to_string(i % 250) + ".0/24 [20/0] via 10.0.0.2\n";
    }
    int64_t size() const { return static_cast<int64_t>(text.size()); }
};

class FirstError : public ::testing::Test {
protected:
    // Members are destroyed in reverse order: served goes before the server it was built on, and
    // the directory with the files goes last.
    support::TempDir tmp;
    std::unique_ptr<korvex::log::commands::LogViewerServer> server;
    std::unique_ptr<support::ServedApp> served;
    std::string error_record;
    int64_t error_offset = 0;  // of the error record in the test case's range
    int64_t first_record = 0;  // the size of the log's first line

    void SetUp() override {
        // One task log shared by three sections: an earlier one with its own errors, the failing
        // test case (3,000 lines, its only error record on line 2,401) and a failing one without
        // an error line.
        TaskLog log;
        log.record("Starting testcase test_bgp");
        first_record = log.size();
        // Lies before case_start, so it belongs to the earlier section alone. A lookup for section
        // 1 that ignored the range would stop here instead of at its own error.
        log.record("Traceback (most recent call last):");
        const int64_t case_start = log.size();
        log.record("Starting testcase test_route_table");
        log.raw(2399);
        // Taken just before the error record is added, and counted from the start of the section,
        // not of the file.
        error_offset = log.size() - case_start;
        log.record("Failed: route table lacks 10.9.0.0/16", "SCRIPT-3-ERROR");
        // The log ends in a newline at size - 1, so the search starts one byte earlier and finds
        // the end of the line before. The result is the last line with its own newline.
        error_record = log.text.substr(log.text.rfind('\n', log.text.size() - 2) + 1);
        log.raw(598);
        log.record("The result of testcase test_route_table is => FAILED");
        const int64_t case_size = log.size() - case_start;
        const int64_t quiet_start = log.size();
        log.record("Starting testcase test_quiet");
        log.raw(500);
        const int64_t quiet_size = log.size() - quiet_start;
        log.record("Task Task-4 finished");
        tmp.write("a1/TaskLog.Task-4", log.text);
        // A real file with an error line, one level above a1. Section 5 points to it, so the 404
        // expected there comes from the path and not from a missing file.
        tmp.write("outside.log", "ERROR outside\n");
        tmp.write("a1.zip", "PK");
        tmp.write("a2/output.xml", "<robot/>");
        tmp.write("a2.zip", "PK");
        tmp.write("static/index.html", "shell");

        // A null file leaves out all three log keys, which makes a section without a log.
        auto section = [](const char* id, const char* result, const char* file, int64_t start, int64_t size) {
            Value s = runtime::json::loads(R"({"section_type": "TestCase"})");
            s["id"] = id;
            s["section_id"] = std::string("case-") + id;
            s["section_name"] = std::string("case ") + id;
            s["result"] = result;
            if (file) {
                s["log_file"] = file;
                s["log_start"] = start;
                s["log_size"] = size;
            }
            return s;
        };
        Value result = runtime::json::loads(R"({"meta": {"exec_host": "demo-host", "job": "j1"}, "summary": {},
            "scripts": [{"meta": {"task_id": "Task-4", "name": "s", "path": "/p"}, "summary": {}, "sections": []}]})");
        // A reference into result, so the sections pushed below are part of what make_server
        // receives.
        Value& sections = result["scripts"].as_list()[0]["sections"];
        sections.as_list().push_back(section("1", "failed", "TaskLog.Task-4", case_start, case_size));
        sections.as_list().push_back(section("2", "failed", "TaskLog.Task-4", quiet_start, quiet_size));
        sections.as_list().push_back(section("3", "failed", "TaskLog.Task-4", 0, -1));
        sections.as_list().push_back(section("4", "failed", nullptr, 0, 0));
        sections.as_list().push_back(section("5", "failed", "../outside.log", 0, -1));
        server = server_fixture::make_server(tmp.path(), result);
        served = std::make_unique<support::ServedApp>(*server);
    }

    support::HttpReply get(const std::string& target) { return support::http_get(served->port(), target); }
};

TEST_F(FirstError, AnswersTheFirstErrorLineOfTheSectionsRange) {
    struct Expect {
        std::string section;
        std::string body;
    };
    // Lines count from 0 within the section: one opening record and 2,399 raw lines put the error
    // at 2400. Section 2 has failed but holds no error line, which is still a 200, with nulls.
    // Section 3 shows that a traceback counts as an error even under an INFO tag.
    const Expect cases[] = {
        {"1", R"({"line": 2400, "offset": )" + std::to_string(error_offset) + "}"},
        {"2", R"({"line": null, "offset": null})"},
        {"3", R"({"line": 1, "offset": )" + std::to_string(first_record) + "}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.section);
        auto reply = get(S1 + c.section + "/first_error");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
    }
}

TEST_F(FirstError, TheLinePageAtTheAnswerStartsWithTheErrorLine) {
    const Value found = runtime::json::loads(get(S1 + "1/first_error").body);
    const int64_t line = found.at("line").as_int();
    // Rounds down to the hundred that holds the line. Here 2400 / 100 * 100 is 2400 again, so the
    // error opens the page and the loop below skips nothing; it matters once the error sits
    // elsewhere in its hundred.
    const Value page = runtime::json::loads(get(S1 + "1/logline?offset=" + std::to_string(line / 100 * 100) + "&limit=100").body);
    // The count is that of the whole section, not of the 100 lines asked for.
    EXPECT_EQ(page.at("count").as_int(), 3000);
    const std::string& text = page.at("file_content").as_text();
    size_t at = 0;
    for (int64_t k = line / 100 * 100; k < line; ++k) at = text.find('\n', at) + 1;
    EXPECT_EQ(text.substr(at, error_record.size()), error_record);
    // The byte page at the answer's offset starts with the same line.
    const Value bytes = runtime::json::loads(
        get(S1 + "1/log?offset=" + std::to_string(found.at("offset").as_int()) + "&limit=" + std::to_string(error_record.size()))
            .body);
    EXPECT_EQ(bytes.at("file_content").as_text(), error_record);
}

TEST_F(FirstError, FailuresAnswerAsTheLogPagesDo) {
    struct Expect {
        std::string target;
        int status;
        std::string detail;
    };
    // The first three fail on the section: no log file, a path that leads outside, an id that is
    // not there. The last two fail on the result itself: one in robot format, one that does not
    // exist.
    const Expect cases[] = {
        {S1 + "4/first_error", 404, "Section 4 doesn't have a logfile."},
        {S1 + "5/first_error", 404, "Section 5 log reading got exceptions"},
        {S1 + "9/first_error", 400, "Invalid section - 9, section could not be read."},
        {"/private/v1/standalone/results/LOG0000002/sections/1/first_error", 400,
         "Service not yet supports the first error lookup on robot format!"},
        {"/private/v1/standalone/results/LOG0000009/sections/1/first_error", 404, "Failed to retrive the result"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto reply = get(c.target);
        EXPECT_EQ(reply.status, c.status);
        // The detail is pasted into the JSON as it is, so a new case must not hold a double quote
        // or a backslash.
        EXPECT_EQ(reply.body, R"({"detail": ")" + c.detail + R"("})");
    }
}

}  // namespace
