// ReportClient and Explorer against a running korvex-fakejob.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "korvex/reporter/protocol.hpp"
#include "korvex/reporter/reporter.hpp"
#include "runtime/error.hpp"
#include "runtime/logging/formatter.hpp"
#include "runtime/logging/logging.hpp"
#include "support/fake_job.hpp"
#include "support/log_capture.hpp"
#include "support/loop_thread.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"
#include "runtime/fs/unique_fd.hpp"

namespace {

using korvex::reporter::Explorer;
using korvex::reporter::ReportClient;
using runtime::Value;
using runtime::aio::Task;

// Five steps but four events: "log" writes to the task's log file and sends nothing to
// subscribers. This is why tests expect "ok 5" from a run and then wait for 4 messages.
constexpr const char* kOneSection = R"([
  {"op": "start_task", "name": "t1"},
  {"op": "start_section", "type": "TestCase", "name": "tc1"},
  {"op": "log", "count": 3},
  {"op": "stop_section", "result": "passed"},
  {"op": "stop_task"}
])";

// Both parameters are taken by value, so the coroutine's frame owns them and they stay valid
// however late it runs.
Task<void> collect(std::shared_ptr<support::Inbox> inbox, Value message) {
    inbox->push(message);
    co_return;
}

// Pushes before it throws, so the inbox also counts the message whose callback failed.
Task<void> collect_or_throw(std::shared_ptr<support::Inbox> inbox, Value message) {
    inbox->push(message);
    if (message.at("event") == Value("start_task")) throw runtime::ValueError("cannot show this one");
    co_return;
}

std::vector<std::string> events(const std::vector<Value>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.at("event").as_text());
    return out;
}

// A client connected to `job` on `loop` and subscribed; `handle` takes each message into `inbox`.
// `done` ends with the subscription.
struct Subscriber {
    std::shared_ptr<ReportClient> client;
    std::shared_ptr<support::Inbox> inbox = std::make_shared<support::Inbox>();
    std::future<void> done;
};

// Connects on the loop's thread and waits for that, then starts the subscription without waiting
// for it. The job may not know the subscriber yet when this returns, so tests send "subscribers 1"
// before they make it run steps.
Subscriber subscribe(support::LoopThread& loop, const support::FakeJob& job,
                     Task<void> (*handle)(std::shared_ptr<support::Inbox>, Value) = collect) {
    Subscriber s;
    s.client = std::make_shared<ReportClient>(job.socketpath());
    loop.call([&] { s.client->connect(); });
    // The callback holds its own share of the inbox and passes it on by value, so a running
    // handler depends neither on the lambda nor on the returned struct.
    s.done = loop.start(s.client->subscribe([inbox = s.inbox, handle](Value m) { return handle(inbox, std::move(m)); }));
    return s;
}

struct ReporterTest : testing::Test {
    support::TempDir tmp;
    std::shared_ptr<support::CapturingHandler> capture = std::make_shared<support::CapturingHandler>();
    runtime::logging::Logger& log = runtime::logging::get_logger("korvex.reporter");

    ReporterTest() {
        // Puts the level first in each line, which lets a test ask for lines that start with
        // "ERROR ".
        capture->set_formatter(std::make_shared<runtime::logging::Formatter>("%(levelname)s %(message)s"));
        log.add_handler(capture);
        // Lets the lowest level through to the capture; the destructor sets the level back to
        // NOTSET.
        log.set_level(runtime::logging::DEBUG);
    }
    ~ReporterTest() override {
        // The logger is held by reference and outlives the fixture, so the handler has to come off
        // here, or later tests would go on writing into this capture.
        log.remove_handler(capture.get());
        log.set_level(runtime::logging::NOTSET);
    }
};

TEST_F(ReporterTest, ConnectSubscribeAndDoubleClose) {
    support::FakeJob job(tmp.path(), "job1", kOneSection);
    support::LoopThread loop;
    auto client = std::make_shared<ReportClient>(job.socketpath());
    loop.call([&] { client->connect(); });
    EXPECT_TRUE(client->connected());
    auto inbox = std::make_shared<support::Inbox>();
    auto done = loop.start(client->subscribe([inbox](Value m) { return collect(inbox, std::move(m)); }));
    // Sent before "run", so that the first event already has somebody to go to.
    EXPECT_EQ(job.command("subscribers 1"), "subscribers 1");
    EXPECT_TRUE(client->subscribed);
    EXPECT_EQ(job.command("run"), "ok 5");

    auto got = inbox->wait(4);
    ASSERT_EQ(events(got), (std::vector<std::string>{"start_task", "start_section", "stop_section", "stop_task"}));
    EXPECT_TRUE(got[0].at("starttime").is_datetime());
    EXPECT_EQ(got[1].at("name"), Value("tc1"));
    // The log file is named after the task: "t1" writes to TaskLog.t1 in the job's run directory.
    EXPECT_EQ(got[2].at("logs").at("file"), Value((job.run_dir() / "TaskLog.t1").string()));

    loop.call([&] { client->close(); });
    // A second close must do nothing. The subscription ends with the first, so done.get() returns.
    loop.call([&] { client->close(); });
    done.get();
    EXPECT_FALSE(client->connected());
    // Asked for on the loop's thread, where the client does its work.
    EXPECT_EQ(loop.call([&] { return client->end_reason(); }), "");  // ended here, not by the reporter
}

TEST_F(ReporterTest, ThrowingCallbackDoesNotEndTheSubscription) {
    support::FakeJob job(tmp.path(), "job1", kOneSection);
    support::LoopThread loop;
    auto sub = subscribe(loop, job, collect_or_throw);
    job.command("subscribers 1");
    job.command("run");
    // The callback throws on start_task, the first of the four, so the other three prove that
    // delivery went on after the exception.
    EXPECT_EQ(sub.inbox->wait(4).size(), 4u);
    EXPECT_TRUE(sub.client->connected());
    bool logged = false;
    for (const auto& line : capture->lines()) logged = logged || line.find("cannot show this one") != std::string::npos;
    EXPECT_TRUE(logged);
    loop.call([&] { sub.client->close(); });
    sub.done.get();
}

TEST_F(ReporterTest, ClearingSubscribedStopsDelivery) {
    support::FakeJob job(tmp.path(), "job1", kOneSection);
    support::LoopThread loop;
    auto sub = subscribe(loop, job);
    job.command("subscribers 1");
    job.command("step");
    // Waits until the first message is in the inbox; if the flag were cleared earlier, that
    // message could be dropped and the count of 1 below would not hold.
    sub.inbox->wait(1);
    // Cleared on the loop's thread, so the change cannot fall into the middle of a delivery there.
    loop.call([&] { sub.client->subscribed = false; });
    job.command("run");
    sub.done.get();  // ends at the next frame without delivering it
    EXPECT_EQ(sub.inbox->size(), 1u);
}

TEST_F(ReporterTest, ServerEndOfStreamMarksTheClientDisconnected) {
    support::FakeJob job(tmp.path(), "job1", R"([{"op": "start_task"}, {"op": "drop"}])");
    support::LoopThread loop;
    auto sub = subscribe(loop, job);
    job.command("subscribers 1");
    job.command("run");
    sub.done.get();
    // Only start_task counts; "drop" ends the stream and is no event itself.
    EXPECT_EQ(sub.inbox->size(), 1u);
    EXPECT_FALSE(sub.client->connected());
    EXPECT_EQ(loop.call([&] { return sub.client->end_reason(); }), "it ended the stream");
    loop.call([&] { sub.client->close(); });  // harmless afterwards
}

// A job that exits at the end of its run sends its subscribers the whole run first, as a job's
// reporter does: the stream ends after stop_testsuite, not before. The pause lets the first
// task's events go out before the rest is queued.
TEST_F(ReporterTest, ExitAfterEndSendsTheWholeRunBeforeTheStreamEnds) {
    // Ten steps make seven events, as the two "log" steps and the "sleep" send none. "end" is the
    // step that gives stop_testsuite.
    support::FakeJob job(tmp.path(), "job1", R"([
      {"op": "start_task", "name": "Task-1"}, {"op": "log", "count": 2}, {"op": "stop_task"},
      {"op": "sleep", "seconds": 0.05},
      {"op": "start_task", "name": "Task-2"}, {"op": "start_section", "name": "test_long_running"},
      {"op": "log", "count": 2}, {"op": "stop_section"}, {"op": "stop_task"}, {"op": "end"}
    ])", {"--wait-subscribers", "1", "--exit-after-end"}, support::FakeJob::Mode::Free);
    support::LoopThread loop;
    auto sub = subscribe(loop, job);
    // The wait has a limit, and ASSERT leaves the test before get(), which would block with none.
    ASSERT_EQ(sub.done.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the stream never ended";
    sub.done.get();
    // No waiting is needed: the subscription has ended, so the inbox already holds whatever was
    // delivered.
    EXPECT_EQ(events(sub.inbox->wait(0)),
              (std::vector<std::string>{"start_task", "stop_task", "start_task", "start_section", "stop_section",
                                        "stop_task", "stop_testsuite"}));
    EXPECT_EQ(loop.call([&] { return sub.client->end_reason(); }), "it ended the stream");
    loop.call([&] { sub.client->close(); });
}

TEST_F(ReporterTest, BadFramesEndTheConnectionWithALogLine) {
    struct Case { const char* name; std::string step; const char* log; };
    // The line is "x" repeated ten times more than the frame limit in bytes, so it has to be
    // refused for its length.
    const std::string huge = R"({"op": "raw", "line": "x", "repeat": )" +
                             std::to_string(korvex::reporter::kMaxFrameBytes + 10) + "}";
    const Case cases[] = {
        {"not json", R"({"op": "raw", "line": "{nope"})", "bad frame"},
        {"other version", R"({"op": "raw", "line": "{\"v\": 9, \"type\": \"event\", \"data\": {}}"})", "protocol version"},
        {"event not a mapping", R"({"op": "raw", "line": "{\"v\": 1, \"type\": \"event\", \"data\": 3}"})", "not a mapping"},
        {"oversized", huge, "bytes; connection closed"},
    };
    // Each row sends one bad line and then a proper start_task. The empty inbox shows that the
    // connection was given up at the bad line and the good event after it was not delivered.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The job name is the same in each row, so a root of its own keeps one row's socket and
        // run directory apart from the next.
        support::TempDir root;
        support::FakeJob job(root.path(), "job1", "[" + c.step + R"(, {"op": "start_task"}])");
        support::LoopThread loop;
        auto sub = subscribe(loop, job);
        job.command("subscribers 1");
        job.command("run");
        sub.done.get();
        EXPECT_EQ(sub.inbox->size(), 0u);
        EXPECT_FALSE(sub.client->connected());
        EXPECT_FALSE(loop.call([&] { return sub.client->end_reason(); }).empty());
        bool logged = false;
        // The capture belongs to the fixture and keeps the lines of earlier rows, so each row
        // looks for a text of its own.
        for (const auto& line : capture->lines())
            logged = logged || (line.rfind("ERROR ", 0) == 0 && line.find(c.log) != std::string::npos);
        EXPECT_TRUE(logged) << c.log << "\n" << (capture->lines().empty() ? "" : capture->lines().back());
    }
}

TEST_F(ReporterTest, ConnectFailsOnMissingAndStaleSockets) {
    ReportClient missing((tmp.path() / "runinfo/none/reporter.sock").string());
    EXPECT_THROW(missing.connect(), runtime::FileNotFoundError);
    EXPECT_FALSE(missing.connected());

    // Leaves a socket file that nobody listens on. The two ASSERTs make sure of it first, since
    // without the file the connect would fail in the other way, as missing.
    std::string out = support::FakeJob::run_once({"--stale", "--", tmp.str(), "dead"});
    ASSERT_EQ(out.rfind("stale ", 0), 0u) << out;
    const auto path = tmp.path() / "runinfo/dead/reporter.sock";
    ASSERT_TRUE(std::filesystem::is_socket(path));
    ReportClient stale(path.string());
    // FileNotFoundError is a kind of OSError, so its clause must stand first; after the general
    // one it would not be reached, and a wrong "missing" would go unnoticed until the text is
    // compared.
    try {
        stale.connect();
        FAIL() << "connected to a stale socket";
    } catch (const runtime::FileNotFoundError&) {
        FAIL() << "a stale socket is not a missing one";
    } catch (const runtime::OSError& error) {
        EXPECT_NE(std::string(error.what()).find("refused"), std::string::npos) << error.what();
    }
    EXPECT_THROW(Explorer{path.string()}, runtime::OSError);
    // Given a path, an Explorer connects by itself and passes on the socket's error; given a
    // client, it needs one that is already connected and throws RuntimeError otherwise.
    EXPECT_THROW(Explorer{stale}, runtime::RuntimeError);  // not connected
}

TEST_F(ReporterTest, ExplorerGivesTheCurrentTree) {
    support::FakeJob job(tmp.path(), "job1", kOneSection);
    // Runs start_task, start_section and log and stops there. Task and section are still open,
    // which is why the tree has a null stoptime and the section a null result.
    job.command("step 3");
    Explorer explorer(job.socketpath());
    const Value& tree = explorer.testsuite();
    EXPECT_EQ(tree.at("name"), Value("job1"));
    EXPECT_TRUE(tree.at("starttime").is_datetime());
    EXPECT_TRUE(tree.at("stoptime").is_null());
    const Value& task = tree.at("tasks").as_list().at(0);
    EXPECT_EQ(task.at("logfile"), Value((job.run_dir() / "TaskLog.t1").string()));
    const Value& section = task.at("sections").as_list().at(0);
    EXPECT_EQ(section.at("name"), Value("tc1"));
    EXPECT_TRUE(section.at("result").is_null());
}

// A socket that accepts connections (the kernel's backlog does) and never greets.
struct SilentReporter {
    // Owns the socket, which stays open for as long as this object lives.
    runtime::fs::UniqueFd fd;
    explicit SilentReporter(const std::string& path) : fd(support::unix_socket_at(path, 4)) {}
};

TEST_F(ReporterTest, AsyncConnectSaysWhyAReporterCannotBeReached) {
    std::string stale_out = support::FakeJob::run_once({"--stale", "--", tmp.str(), "dead"});
    ASSERT_EQ(stale_out.rfind("stale ", 0), 0u) << stale_out;
    std::filesystem::create_directories(tmp.path() / "silent");
    // Must outlive the loop over the cases, or the third row would find a closed socket and be
    // refused instead of kept waiting.
    SilentReporter silent((tmp.path() / "silent" / "reporter.sock").string());
    struct Case {
        const char* name;
        std::filesystem::path path;
        bool missing;
        const char* says;
    };
    // The three ways to fail have to be told apart: a missing file gives FileNotFoundError, the
    // other two a plain OSError, and each message names the path and its own reason.
    const Case cases[] = {
        {"no socket", tmp.path() / "runinfo/none/reporter.sock", true, "no socket there"},
        {"stale socket", tmp.path() / "runinfo/dead/reporter.sock", false, "connection refused"},
        {"silent reporter", tmp.path() / "silent/reporter.sock", false, "sent no greeting within 200 ms"},
    };
    support::LoopThread loop;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = std::make_shared<ReportClient>(c.path.string());
        // The loop goes on meanwhile: a task started beside the connect runs while it waits.
        auto ticks = std::make_shared<int>(0);
        // A coroutine lambda's captures stay in the lambda object and not in the coroutine's
        // frame, so this one captures nothing and takes the client and the counter as parameters,
        // which the frame owns.
        auto attempt = [](std::shared_ptr<ReportClient> cl, std::shared_ptr<int> n) -> Task<std::string> {
            auto ticker = [](std::shared_ptr<int> count) -> Task<void> {
                for (int i = 0; i < 3; ++i) {
                    ++*count;
                    co_await runtime::aio::sleep(std::chrono::milliseconds(1));
                }
            };
            // Started beside the connect and not waited for; it gets a turn only when the connect
            // gives up the thread.
            runtime::aio::spawn("ticker", ticker(n));
            std::string outcome = "connected";
            try {
                // The limit is short to keep the test quick, and the message must name it: "within
                // 200 ms".
                co_await cl->async_connect(std::chrono::milliseconds(200));
            } catch (const runtime::FileNotFoundError& e) {
                outcome = std::string("missing: ") + e.what();
            } catch (const runtime::OSError& e) {
                outcome = std::string("os: ") + e.what();
            }
            // The ticker holds the old counter, so its later steps no longer change the number
            // reported here.
            n = std::make_shared<int>(*n);  // what had run by the time the connect gave up
            co_return outcome + " ticks=" + std::to_string(*n);
        };
        std::string got = loop.start(attempt(client, ticks)).get();
        // rfind with position 0 looks only at the start of the text, so this checks the prefix and
        // with it which catch clause was taken.
        EXPECT_EQ(got.rfind(c.missing ? "missing: " : "os: ", 0), 0u) << got;
        EXPECT_NE(got.find(c.path.string()), std::string::npos) << got;
        EXPECT_NE(got.find(c.says), std::string::npos) << got;
        EXPECT_FALSE(client->connected());
        // Only this connect has to sit out its 200 ms, so only here is the ticker sure of a turn;
        // the other two may fail before it runs.
        if (std::string(c.name) == "silent reporter") {
            EXPECT_EQ(got.find(" ticks=0"), std::string::npos) << got;
        }
    }
}

TEST_F(ReporterTest, AsyncConnectThenSubscribe) {
    support::FakeJob job(tmp.path(), "job1", kOneSection);
    support::LoopThread loop;
    auto client = std::make_shared<ReportClient>(job.socketpath());
    // get() waits for the connect to finish and would rethrow its error, so the subscription
    // starts on a connected client.
    loop.start(client->async_connect()).get();
    EXPECT_TRUE(client->connected());
    auto inbox = std::make_shared<support::Inbox>();
    auto done = loop.start(client->subscribe([inbox](Value m) { return collect(inbox, std::move(m)); }));
    job.command("subscribers 1");
    job.command("run");
    // Waits for all four messages, then looks at the first, which shows that nothing was lost
    // between connecting and subscribing.
    EXPECT_EQ(events(inbox->wait(4)).front(), "start_task");
    // Closing ends the subscription; without it the get() below would wait on a stream that is
    // still open.
    loop.call([&] { client->close(); });
    done.get();
}

}  // namespace
