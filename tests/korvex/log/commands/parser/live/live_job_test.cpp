// The live reader against a running korvex-fakejob: byte ranges, the job's archive, and the
// tree conversion on workers while events stream (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <thread>

#include "korvex/log/commands/archive/archive.hpp"
#include "korvex/log/commands/parser/core/parser.hpp"
#include "korvex/log/commands/parser/live/live.hpp"
#include "korvex/reporter/reporter.hpp"
#include "support/fake_job.hpp"
#include "support/loop_thread.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"

namespace {

using korvex::log::commands::parser::live::SectionHandler;
using korvex::reporter::Explorer;
using korvex::reporter::ReportClient;
using runtime::Value;
using runtime::aio::Task;

// Converts each message on the loop and keeps message and record side by side.
struct Converted {
    // A single converter serves the whole run, because section messages take their task_id from
    // what earlier task messages registered in it. A new one for each message would lose that
    // link.
    SectionHandler handler;
    support::Inbox messages;
    support::Inbox records;
};

Task<void> convert(std::shared_ptr<Converted> c, Value message) {
    // Nothing here suspends, so both pushes for one message finish before the loop can run another
    // convert. The message goes in before its record: once records holds n entries, messages holds
    // at least n, and index i means the same event in both.
    Value record = c->handler.parse_section(message);
    c->messages.push(message);
    c->records.push(record);
    co_return;
}

using support::read_file;

// These twenty operations give fifteen messages: four for the two tasks, six for the three
// sections, four for the two steps and one for the end. The log and partial operations add text
// but no message. Section tc has a line break inside one logged text and a step without log
// operations, so its ranges cover both cases.
constexpr const char* kNested = R"([
  {"op": "start_task", "name": "t1"},
  {"op": "start_section", "type": "CommonSetup", "name": "setup"},
  {"op": "log", "count": 2, "text": "connect {i}"},
  {"op": "stop_section"},
  {"op": "start_section", "type": "TestCase", "name": "tc"},
  {"op": "log", "count": 1, "text": "two\nlines", "level": "WARNING"},
  {"op": "start_step", "name": "first", "id": "1"},
  {"op": "log", "count": 3, "level": "DEBUG"},
  {"op": "stop_step", "result": "failed", "reason": "no"},
  {"op": "start_step", "name": "empty"},
  {"op": "stop_step"},
  {"op": "stop_section", "result": "failed"},
  {"op": "partial", "text": "half a line, "},
  {"op": "stop_task", "result": "failed"},
  {"op": "start_task", "name": "t2"},
  {"op": "start_section", "type": "TestCase", "name": "other"},
  {"op": "log", "count": 5, "rate": 500},
  {"op": "stop_section", "result": "passed"},
  {"op": "stop_task"},
  {"op": "end", "result": "failed"}
])";

TEST(LiveJob, ReportedRangesHoldExactlyTheSectionsLines) {
    support::TempDir tmp;
    support::FakeJob job(tmp.path(), "nightly", kNested, {"--archive-after", "0"});
    auto loop = std::make_unique<support::LoopThread>();
    auto client = std::make_shared<ReportClient>(job.socketpath());
    loop->call([&] { client->connect(); });
    auto c = std::make_shared<Converted>();
    // The lambda holds its own shared_ptr, so the inboxes live as long as the callback does. The
    // subscription starts before the run command because the count of 15 below includes the very
    // first event.
    auto done = loop->start(client->subscribe([c](Value m) { return convert(c, std::move(m)); }));
    job.command("subscribers 1");
    ASSERT_EQ(job.command("run"), "ok 20");
    auto records = c->records.wait(15);
    auto messages = c->messages.wait(15);
    ASSERT_EQ(records.size(), 15u);

    std::map<std::string, Value> task_ids;  // task log -> the task record's id
    int checked = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        const Value& r = records[i];
        const Value& m = messages[i];
        SCOPED_TRACE(runtime::str(r));
        ASSERT_FALSE(r.contains("error"));
        const std::string event = r.at("event").as_text();
        // A task's start arrives ahead of its sections, so the entry exists by the time a stop
        // event of the same log looks it up with at().
        if (event == "start_task") task_ids[r.at("log_file").as_text()] = r.at("id");
        if (event != "stop_section" && event != "stop_step") continue;
        ++checked;
        const std::string file = r.at("log_file").as_text();
        EXPECT_EQ(r.at("task_id"), task_ids.at(file));
        const std::string name = m.at("name").as_text();
        std::string text = read_file(file).substr(r.at("log_start").as_int(), r.at("log_size").as_int());
        ASSERT_FALSE(text.empty());
        const std::string first = text.substr(0, text.find('\n'));
        EXPECT_NE(first.find(": Starting section " + name), std::string::npos) << first;
        ASSERT_EQ(text.back(), '\n');
        // The search starts one character before the final newline, otherwise it would find that
        // newline and give an empty line. For "a\nb\n" it starts at index 2, finds the newline at
        // 1 and yields "b\n". With a single line rfind gives npos, and adding 1 wraps to 0, the
        // whole text.
        const std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
        EXPECT_NE(last.find(": The result of section " + name + " is => "), std::string::npos) << last;
        // The byte before the range ends a line: the range starts at a line's first byte.
        if (r.at("log_start").as_int() > 0) {
            EXPECT_EQ(read_file(file)[r.at("log_start").as_int() - 1], '\n');
        }
    }
    // Three section stops and two step stops. Without the count, a run with no stop events would
    // pass the loop with nothing compared.
    EXPECT_EQ(checked, 5);
    // A partial line is continued by the next record, as a device's prompt is in a real log.
    const std::string t1 = read_file((job.run_dir() / "TaskLog.t1").string());
    EXPECT_NE(t1.find("\nhalf a line, "), std::string::npos);
    EXPECT_EQ(t1.find("half a line, \n"), std::string::npos);
    EXPECT_EQ(records.back().at("event"), Value("stop_testsuite"));
    EXPECT_EQ(records.back().at("result"), Value("failed"));

    const std::string archived = job.wait_for("archive ");
    // The client is closed on its own loop before done.get() waits for the subscription to finish,
    // and only then is the loop destroyed.
    loop->call([&] { client->close(); });
    done.get();
    loop.reset();  // the archive below is read on this thread's loop

    // The archive of the finished job is an ordinary native report over the same ranges.
    const auto zip = tmp.path() / "archive" / "nightly.zip";
    EXPECT_EQ(archived, "archive " + zip.string());
    korvex::log::commands::Archive archive(zip);
    korvex::log::commands::parser::init();
    auto parsed = support::run_loop(archive.parse_archive());
    ASSERT_TRUE(parsed);
    const Value& scripts = parsed->results.at("scripts");
    ASSERT_EQ(scripts.size(), 2u);
    std::map<std::string, Value> live_ranges;
    // Ranges are keyed by section name, which works because setup, tc and other are distinct in
    // kNested. Steps are left out, since the comparison below walks just the sections directly
    // under each script.
    for (size_t i = 0; i < records.size(); ++i)
        if (records[i].at("event") == Value("stop_section"))
            live_ranges[messages[i].at("name").as_text()] = records[i].at("log_start");
    int matched = 0;
    for (const auto& script : scripts.as_list())
        for (const auto& section : script.at("sections").as_list()) {
            auto it = live_ranges.find(runtime::str(section.get("section_name")));
            if (it == live_ranges.end()) continue;
            EXPECT_EQ(section.at("log_start"), it->second);
            ++matched;
        }
    EXPECT_EQ(matched, 3);
}

TEST(LiveJobThreads, TreeOnWorkersWhileAThousandEventsASecondStream) {
    support::TempDir tmp;
    support::FakeJob job(tmp.path(), "busy", R"([
      {"op": "start_task", "name": "t1"},
      {"op": "sections", "count": 600, "rate": 1000, "lines": 2},
      {"op": "stop_task"}
    ])");
    support::LoopThread loop;
    auto client = std::make_shared<ReportClient>(job.socketpath());
    loop.call([&] { client->connect(); });
    auto c = std::make_shared<Converted>();
    auto done = loop.start(client->subscribe([c](Value m) { return convert(c, std::move(m)); }));
    job.command("subscribers 1");

    // Written by the runner and read by both workers, so it has to be atomic. The plain string
    // reply needs no such care: it is read only after runner.join().
    std::atomic<bool> running{true};
    std::string reply;
    std::thread runner([&] {
        reply = job.command("run");
        running = false;
    });
    // Two workers fetch and convert the tree over and over with the loop's client and converter.
    std::atomic<int> trees{0};
    std::atomic<int> failures{0};
    auto fetch = [&] {
        size_t last = 0;
        // The body runs before the flag is tested, so each worker converts at least one tree even
        // if the run has already ended. That is what guarantees the two trees expected below.
        do {
            Explorer explorer(*client);
            Value list = c->handler.parse_testsuite(explorer.testsuite());
            const auto& records = list.as_list();
            // The emptiness test comes first so that records[0] is never read from an empty list.
            // The job record leads the tree, and a list shorter than this worker's previous one
            // counts as a failure, because a running job only gains sections.
            if (records.empty() || records[0].at("section_name") != Value("busy") || records.size() < last) ++failures;
            last = records.size();
            ++trees;
        } while (running);
    };
    std::thread w1(fetch), w2(fetch);
    runner.join();
    w1.join();
    w2.join();
    EXPECT_EQ(reply, "ok 3");
    EXPECT_GE(trees.load(), 2);
    EXPECT_EQ(failures.load(), 0);

    // Each of the 600 sections sends a start and a stop, 1200 in all, and the task adds its own
    // two.
    auto records = c->records.wait(1202);
    ASSERT_EQ(records.size(), 1202u);
    int64_t previous = 0;
    for (const auto& r : records) {
        ASSERT_FALSE(r.contains("error")) << runtime::str(r);
        if (r.at("event") == Value("start_section")) {
            // Ids are text in the records and are compared as numbers, since as text "10" would
            // sort before "9".
            int64_t id = std::stoll(r.at("id").as_text());
            EXPECT_GT(id, previous);
            previous = id;
        }
    }
    // The last task message registered its text id; a new tree conversion puts the number back.
    const std::string task_log = (job.run_dir() / "TaskLog.t1").string();
    c->handler.parse_testsuite(Explorer(*client).testsuite());
    // The expected value is the number 2, as the tree stores it, not the text "2" that a task
    // message leaves.
    EXPECT_EQ(c->handler.task_for(task_log), Value(2));
    loop.call([&] { client->close(); });
    done.get();
}

}  // namespace
