// The live view's browser commands, driven directly with the replies captured: the dispatcher's
// error table, the tail registry, task-log/file tails with prompt stops and containment of
// browser paths, section log reads and tails, and the end of a session.
#include "korvex/log/commands/live/liveview_engine.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "runtime/aio/aio.hpp"
#include "runtime/error.hpp"
#include "runtime/json/json.hpp"
#include "support/capturing_live_view.hpp"
#include "support/descriptors_used_up.hpp"
#include "support/read_refused.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

namespace {

using korvex::log::commands::LiveViewOptions;
using runtime::Value;
using runtime::aio::Task;
using namespace std::chrono_literals;
using support::CapturingLiveView;
using support::until;

std::string numbered_lines(int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i) text += "line " + std::to_string(i) + "\n";
    return text;
}

void append(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << text;
}

class LiveCommands : public ::testing::Test {
protected:
    support::TempDir run;
    std::unique_ptr<CapturingLiveView> view;
    void SetUp() override { view = std::make_unique<CapturingLiveView>(LiveViewOptions{.runinfo_dir = run.path()}); }

    // Runs `command` as its own task (as the Socket.IO server does) and `drive` beside it; the
    // command must have ended within `limit` after `drive`.
    void drive(Value message, std::function<Task<void>(bool&)> drive_fn, std::chrono::milliseconds limit = 30000ms) {
        auto body = [](CapturingLiveView* v, Value msg, std::function<Task<void>(bool&)> d,
                       std::chrono::milliseconds lim) -> Task<void> {
            auto finished = std::make_shared<bool>(false);
            auto command = [](CapturingLiveView* v2, Value m, std::shared_ptr<bool> flag) -> Task<void> {
                co_await v2->liveview("s1", std::move(m));
                *flag = true;
            };
            runtime::aio::spawn("command", command(v, std::move(msg), finished));
            co_await d(*finished);
            std::function<bool()> done = [finished] { return *finished; };
            bool ended = co_await until(std::move(done), lim);
            EXPECT_TRUE(ended) << "the command did not end";
        };
        support::run_loop(body(view.get(), std::move(message), std::move(drive_fn), limit));
    }

    Task<void> call(std::string sid, Value message) { co_await view->liveview(std::move(sid), std::move(message)); }
};

TEST_F(LiveCommands, DispatcherErrorTable) {
    struct Case {
        const char* message;
        const char* data;
        bool received;
    };
    const Case cases[] = {
        {R"({})", "No cmd provided.", false},
        {R"({"cmd": ""})", "No cmd provided.", false},
        {R"({"cmd": null})", "No cmd provided.", false},
        {R"({"cmd": "TaskLog"})", "cmd TaskLog is not supported.", false},
        {R"({"cmd": 5})", "cmd 5 is not supported.", false},
        {R"({"cmd": "section_log", "data": {"id": 3, "stop_time": "x"}})", "Encounter exception while handling cmd section_log. ", true},
        {R"({"cmd": "section_log", "data": {"id": 7, "result": "passed", "stop_time": "x"}})",
         "Encounter exception while handling cmd section_log. Logs file of section 7 is not provided.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        view->sent.clear();
        support::run_loop(call("s1", runtime::json::loads(c.message)));
        ASSERT_EQ(view->sent.size(), 1u);
        const Value& reply = view->sent[0].data;
        EXPECT_EQ(view->sent[0].to, "s1");
        EXPECT_EQ(runtime::str(reply.get("cmd")), "error");
        EXPECT_TRUE(runtime::str(reply.get("data")).starts_with(c.data)) << runtime::str(reply.get("data"));
        EXPECT_EQ(reply.contains("received_cmd"), c.received);
    }
    // Not a mapping: no answer at all.
    view->sent.clear();
    EXPECT_THROW(support::run_loop(call("s1", Value("tasklog"))), runtime::TypeError);
    EXPECT_TRUE(view->sent.empty());
}

TEST_F(LiveCommands, StopForNothingChangesNothing) {
    for (const char* message : {R"({"cmd": "stop_tailing"})", R"({"cmd": "stop_tailing", "data": {}})",
                                R"({"cmd": "stop_tailing", "data": {"event_name": "tasklog"}})",
                                R"({"cmd": "stop_tailing", "data": {"event_name": "tasklog", "name": "x"}})"}) {
        SCOPED_TRACE(message);
        support::run_loop(call("s1", runtime::json::loads(message)));
    }
    EXPECT_TRUE(view->sent.empty());
    EXPECT_TRUE(view->tailing_records.records().empty());
    EXPECT_FALSE(view->_check_stop("s1", "x", "tasklog"));
    EXPECT_TRUE(view->tailing_records.records().empty());
}

TEST_F(LiveCommands, TaskLogTailStartsTwentyLinesBeforeTheEndAndFollowsAppends) {
    std::string path = run.write("TaskLog.Task-1", numbered_lines(0, 100));
    drive(runtime::json::loads(R"({"cmd": "tasklog"})"), [&](bool&) -> Task<void> {
        co_await until([&] { return view->chunks("tasklog").find("line 99\n") != std::string::npos; });
        append(path, numbered_lines(100, 110));
        co_await until([&] { return view->chunks("tasklog").find("line 109\n") != std::string::npos; });
        co_await call("s1", runtime::json::loads(R"({"cmd": "stop_tailing", "data": {"event_name": "tasklog", "name": "TaskLog.Task-1"}})"));
    });
    auto starts = view->replies("tail_start");
    ASSERT_EQ(starts.size(), 1u);
    const Value& start = starts[0].get("data");
    EXPECT_EQ(start.get("start_line"), Value(79));
    const int64_t offset = numbered_lines(0, 79).size();
    EXPECT_EQ(start.get("start_bytes"), Value(offset));
    EXPECT_EQ(start.get("section_start_bytes"), Value(0));
    EXPECT_EQ(runtime::str(starts[0].get("filename")), "TaskLog.Task-1");
    EXPECT_EQ(view->chunks("tasklog"), numbered_lines(0, 110).substr(offset));
    for (const auto& r : view->replies("tasklog")) EXPECT_EQ(runtime::str(r.get("task_name")), "TaskLog.Task-1");
    // The stopped record is gone, and with it the levels it leaves empty.
    EXPECT_TRUE(view->tailing_records.records().empty());
}

TEST_F(LiveCommands, PathsOutsideTheRunDirectoryAreRefused) {
    support::TempDir outside;
    std::string secret = outside.write("secret", "do not show\n");
    ::symlink(secret.c_str(), (run.path() / "link-out").c_str());
    ::mkfifo((run.path() / "fifo").c_str(), 0600);
    ::mkdir((run.path() / "dir").c_str(), 0700);
    const auto socket = support::unix_socket_at(run / "reporter.sock");
    for (std::string name : {std::string("../x"), secret, std::string("link-out"), std::string("fifo"),
                             std::string("dir"), std::string("reporter.sock"), std::string("missing"),
                             std::string("dir/../../x")}) {
        SCOPED_TRACE(name);
        view->sent.clear();
        Value message = runtime::Map{{"cmd", "readfile"}, {"data", name}};
        auto started = std::chrono::steady_clock::now();
        support::run_loop(call("s1", message));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);  // a FIFO opened for reading would hang
        ASSERT_EQ(view->sent.size(), 1u);
        EXPECT_EQ(runtime::str(view->sent[0].data.get("cmd")), "error");
        EXPECT_EQ(runtime::str(view->sent[0].data.get("received_cmd")), "readfile");
        // Answered as a file that is not there, whatever is at the name.
        EXPECT_TRUE(runtime::str(view->sent[0].data.get("data"))
                        .starts_with("Encounter exception while handling cmd readfile. [Errno 2] No such file or directory: '"))
            << runtime::str(view->sent[0].data.get("data"));
        EXPECT_TRUE(view->replies("tail_start").empty());
    }
    // A section log that names a file outside is refused as well, read or tailed.
    for (const char* result : {"passed", "running"}) {
        view->sent.clear();
        Value record = runtime::Map{{"id", 4}, {"result", result}, {"stop_time", "t"}, {"log_file", secret},
                                    {"log_start", 0}, {"log_size", -1}};
        support::run_loop(call("s1", runtime::Map{{"cmd", "section_log"}, {"data", record}}));
        ASSERT_EQ(view->sent.size(), 1u) << result;
        EXPECT_EQ(runtime::str(view->sent[0].data.get("cmd")), "error");
    }
}

// A file of the run that is there but cannot be opened (no descriptor left, no read permission):
// the browser is told the real cause, with the name it gave, and no tail starts.
TEST_F(LiveCommands, AFileThatCannotBeOpenedIsAnsweredWithTheCause) {
    run.write("notes.txt", "one\n");
    run.write("locked.txt", "two\n");
    support::run_loop(call("s1", runtime::json::loads(R"({"cmd": "readfile", "data": "missing"})")));  // the loop and its workers made first
    for (const char* cmd : {"readfile", "tasklog"}) {
        SCOPED_TRACE(cmd);
        const std::string failed = std::string("Encounter exception while handling cmd ") + cmd + ". ";
        view->sent.clear();
        {
            support::DescriptorsUsedUp used_up;
            support::run_loop(call("s1", runtime::Map{{"cmd", cmd}, {"data", "notes.txt"}}));
        }
        std::vector<std::string> want = {failed + "[Errno 24] Too many open files: 'notes.txt'"};
        {
            support::ReadRefused locked(run / "locked.txt");
            if (locked.refused()) {
                support::run_loop(call("s1", runtime::Map{{"cmd", cmd}, {"data", "locked.txt"}}));
                want.push_back(failed + "[Errno 13] Permission denied: 'locked.txt'");
            } else {
                std::cout << "skipped: a file cannot be made unreadable here\n";
            }
        }
        std::vector<std::string> answers;
        for (const auto& reply : view->replies("error")) answers.push_back(runtime::str(reply.get("data")));
        EXPECT_EQ(answers, want);
        EXPECT_EQ(view->sent.size(), want.size()) << "no tail started";
        EXPECT_TRUE(view->tailing_records.records().empty());
    }
}

Value section_record(const std::string& result, int64_t log_start, int64_t log_size, bool stopped) {
    Value record = runtime::Map{{"id", 12}, {"event", "start_section"}, {"result", result}, {"log_file", "TaskLog.Task-1"},
                                {"log_start", log_start}, {"log_size", log_size}};
    if (stopped) record["stop_time"] = "2026-12-14T11:00:00";
    return record;
}

TEST_F(LiveCommands, FinishedSectionAndPagesAreReadOnce) {
    std::string head = numbered_lines(0, 10);
    std::string body = numbered_lines(10, 110);
    run.write("TaskLog.Task-1", head + body + "after\n");
    struct Case {
        Value record;
        std::string data;
        Value offset, limit;
    };
    Value whole = section_record("passed", head.size(), body.size(), true);
    Value first = section_record("running", head.size(), body.size(), false);
    first["limit"] = 5;
    Value later = section_record("running", head.size(), -1, false);
    later["offset"] = 40;
    Value to_end = section_record("failed", head.size(), -1, true);
    const Case cases[] = {
        {whole, body, Value(), Value()},
        {first, numbered_lines(10, 15), 0, 5},
        {later, numbered_lines(50, 70), 40, 20},
        {to_end, body + "after\n", Value(), Value()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(runtime::json::dumps(c.record));
        view->sent.clear();
        support::run_loop(call("s1", runtime::Map{{"cmd", "section_log"}, {"data", c.record}}));
        ASSERT_EQ(view->sent.size(), 1u);
        const Value& reply = view->sent[0].data;
        EXPECT_EQ(runtime::str(reply.get("cmd")), "section_log");
        EXPECT_EQ(runtime::str(reply.get("section_id")), "12");
        EXPECT_EQ(reply.get("status"), c.record.get("result"));
        EXPECT_EQ(runtime::str(reply.get("data")), c.data);
        EXPECT_EQ(reply.get("offset"), c.offset);
        EXPECT_EQ(reply.get("limit"), c.limit);
    }
}

TEST_F(LiveCommands, HugeWholeSectionIsRefused) {
    run.write("TaskLog.Task-1", numbered_lines(0, 1000));
    view->max_whole_section_bytes = 1000;
    support::run_loop(call("s1", runtime::Map{{"cmd", "section_log"}, {"data", section_record("passed", 0, -1, true)}}));
    ASSERT_EQ(view->sent.size(), 1u);
    EXPECT_EQ(runtime::str(view->sent[0].data.get("cmd")), "error");
    EXPECT_NE(runtime::str(view->sent[0].data.get("data")).find("offset and limit"), std::string::npos);
}

TEST_F(LiveCommands, EndOfSectionEndsTheTailAtOnceWithTheWholeRange) {
    std::string head = numbered_lines(0, 3);
    std::string path = run.write("TaskLog.Task-1", head + numbered_lines(3, 8));
    std::string whole;
    drive(runtime::Map{{"cmd", "section_log"}, {"data", section_record("running", head.size(), -1, false)}},
          [&](bool&) -> Task<void> {
              co_await until([&] { return !view->replies("section_log").empty(); });
              append(path, numbered_lines(8, 12));
              whole = numbered_lines(3, 12);
              co_await until([&] { return view->chunks("section_log") == whole; });
              // The reporter ends the section; the file does not grow again.
              view->tailing_records.end_section("12", section_record("passed", head.size(), whole.size(), true));
          },
          30000ms);
    auto starts = view->replies("tail_start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].get("data").get("start_line"), Value(0));
    EXPECT_EQ(starts[0].get("data").get("start_bytes"), Value(static_cast<int64_t>(head.size())));
    auto replies = view->replies("section_log");
    ASSERT_FALSE(replies.empty());
    const Value& last = replies.back();
    EXPECT_EQ(runtime::str(last.get("status")), "passed");
    EXPECT_EQ(runtime::str(last.get("data")), whole);
}

TEST_F(LiveCommands, StopWithoutGrowthEndsTheTailPromptly) {
    run.write("notes.txt", "one\n");
    drive(runtime::json::loads(R"({"cmd": "readfile", "data": "notes.txt"})"), [&](bool&) -> Task<void> {
        co_await until([&] { return !view->replies("readfile").empty(); });
        co_await call("s1", runtime::json::loads(R"({"cmd": "stop_tailing", "data": {"event_name": "readfile", "name": "notes.txt"}})"));
    }, 30000ms);
    EXPECT_EQ(view->chunks("readfile"), "one\n");
}

TEST_F(LiveCommands, DisconnectEndsTailsAndListingLoops) {
    run.write("TaskLog.Task-1", "x\n");
    view->files_interval = 50ms;
    auto body = [](CapturingLiveView* v) -> Task<void> {
        auto left = std::make_shared<int>(2);
        auto command = [](CapturingLiveView* v2, Value m, std::shared_ptr<int> n) -> Task<void> {
            co_await v2->liveview("gone", std::move(m));
            --*n;
        };
        runtime::aio::spawn("tail", command(v, runtime::json::loads(R"({"cmd": "tasklog"})"), left));
        runtime::aio::spawn("files", command(v, runtime::json::loads(R"({"cmd": "files"})"), left));
        std::function<bool()> following = [v] { return !v->replies("tasklog").empty() && v->replies("files").size() >= 2; };
        co_await until(std::move(following));
        v->disconnect("gone");
        std::function<bool()> all_ended = [left] { return *left == 0; };
        EXPECT_TRUE(co_await until(std::move(all_ended), 30000ms));
        EXPECT_TRUE(v->tailing_records.records().empty());
    };
    support::run_loop(body(view.get()));
}

TEST_F(LiveCommands, FilesWithoutReporterSendsNothing) {
    view->connected = false;
    support::run_loop(call("s1", runtime::json::loads(R"({"cmd": "files"})")));
    EXPECT_TRUE(view->sent.empty());
}

TEST_F(LiveCommands, ConnectGreetsAndDisconnectRequestEndsTheSession) {
    support::run_loop(view->connect("s9"));
    // While the job runs the greeting is the one message, to the new session alone.
    ASSERT_EQ(view->sent.size(), 1u);
    EXPECT_EQ(view->sent[0].to, "s9");
    EXPECT_EQ(runtime::json::dumps(view->sent[0].data), R"({"cmd": "connect_successfully", "data": "Connected"})");
    support::run_loop(view->disconnect_request("s9"));
    EXPECT_EQ(view->ended, std::vector<std::string>{"s9"});
}

}  // namespace
