/*
 * Feeds hand-made event messages to SectionHandler::parse_section and checks the flat record that
 * comes back, without a job or a socket. Message keys are renamed, converted or given defaults,
 * and the order of the resulting keys is part of what is checked. The handler also carries state
 * from one call to the next: a task message registers its log file, and later sections that name
 * this file receive the task's id. A message that cannot be converted does not throw; it comes
 * back as a record with the keys error and section, and one debug entry is logged.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "korvex/log/commands/parser/live/live.hpp"
#include "runtime/error.hpp"
#include "runtime/logging/formatter.hpp"
#include "runtime/logging/logging.hpp"
#include "support/log_capture.hpp"

namespace {

using korvex::log::commands::parser::live::SectionHandler;
using runtime::Map;
using runtime::Value;

Value rec(std::initializer_list<Map::Entry> entries) { return Value(Map(entries)); }

// The 500 microseconds are there to show that the record's time text stops at whole seconds.
const runtime::DateTime kStart{2026, 12, 14, 6, 20, 1, 500, std::nullopt};
const runtime::DateTime kStop{2026, 12, 14, 6, 20, 31, 0, std::nullopt};

// Keys come out in the map's own order, so comparing this vector checks the order as well as the
// set of keys.
std::vector<std::string> keys(const Value& record) {
    std::vector<std::string> out;
    for (const auto& [k, v] : record.as_map()) out.push_back(k);
    return out;
}

// A complete stop message: every key a message can carry.
Value full_stop() {
    return rec({{"event", "stop_section"}, {"seq_num", 12}, {"parent_seq_num", 9}, {"type", "TestCase"},
                {"name", "test_one"}, {"fullid", "job.task.test_one"}, {"starttime", kStart},
                {"stoptime", kStop}, {"runtime", 30.5},
                {"result", rec({{"value", "passed"}, {"reason", "ok"}, {"data", rec({{"k", 1}})}})},
                {"xref", rec({{"file", "/src/t.py"}, {"line", 42}})}, {"logfile", "/run/TaskLog.t"},
                {"logs", rec({{"file", "/run/TaskLog.t"}, {"begin", 100}, {"size", 250}})}});
}

TEST(LiveSection, FullRecordHasEveryKeyInOrder) {
    SectionHandler handler;
    // The path equals logs.file of the message, which is how the record gets its task_id. The id
    // is registered as text and returned as text.
    handler.register_task("/run/TaskLog.t", "3");
    Value r = handler.parse_section(full_stop());
    EXPECT_EQ(keys(r), (std::vector<std::string>{"event", "id", "parent_id", "section_type", "section_name", "fullid",
                                                 "start_time", "result", "result_reason", "result_data", "stop_time",
                                                 "run_time", "source_file", "source_line", "logfile", "log_file",
                                                 "log_start", "log_size", "task_id"}));
    // Sequence numbers are integers in the message and text in the record, while source_line,
    // log_start and log_size stay numbers.
    EXPECT_EQ(r.at("id"), Value("12"));
    EXPECT_EQ(r.at("parent_id"), Value("9"));
    EXPECT_EQ(r.at("section_type"), Value("testcase"));
    EXPECT_EQ(r.at("start_time"), Value("2026-12-14T06:20:01"));
    EXPECT_EQ(r.at("stop_time"), Value("2026-12-14T06:20:31"));
    EXPECT_EQ(r.at("result"), Value("passed"));
    EXPECT_EQ(r.at("result_reason"), Value("ok"));
    EXPECT_EQ(r.at("run_time"), Value(30.5));
    EXPECT_EQ(r.at("source_line"), Value(42));
    EXPECT_EQ(r.at("log_start"), Value(100));
    EXPECT_EQ(r.at("log_size"), Value(250));
    EXPECT_EQ(r.at("task_id"), Value("3"));
}

TEST(LiveSection, EdgeCasesOfSingleKeys) {
    struct Case {
        const char* name;
        Value message;
        std::vector<std::pair<std::string, Value>> want;  // key -> value (no value: null)
        std::vector<std::string> absent;
    };
    // An extra entry replaces a base key of the same name, such as type, and is otherwise added,
    // so each case states only what differs from a plain start_section.
    auto msg = [](std::initializer_list<Map::Entry> extra) {
        Value m = rec({{"event", "start_section"}, {"seq_num", 5}, {"type", "TestCase"}, {"name", "t"}});
        for (const auto& [k, v] : extra) m.as_map().set(k, v);
        return m;
    };
    // Absent and null are different outcomes: parent_id and fullid are present as null when the
    // message lacks them, while times, source and log keys are left out. The last case is a
    // start_section that carries a stoptime, and its result is "" instead of "running", so in this
    // table it is the missing stop time that goes with "running". Log defaults are start 0 and
    // size -1.
    const Case cases[] = {
        {"start event is running even with a result",
         msg({{"starttime", kStart}, {"result", rec({{"value", "failed"}, {"reason", ""}, {"data", nullptr}})}}),
         {{"result", "running"}, {"result_reason", ""}},
         {"stop_time", "run_time"}},
        {"step name is id and name", msg({{"type", "STEP"}, {"id", 4}, {"name", "setup"}}),
         {{"section_type", "step"}, {"section_name", "4 setup"}}, {}},
        {"other types keep the name", msg({{"type", "CommonSetup"}, {"name", "common_setup"}}),
         {{"section_type", "commonsetup"}, {"section_name", "common_setup"}}, {}},
        {"text parent stays", msg({{"parent_seq_num", "9"}}), {{"parent_id", "9"}}, {}},
        {"absent parent and fullid are no value", msg({}), {{"parent_id", nullptr}, {"fullid", nullptr}, {"result", "running"}},
         {"start_time", "source_file", "log_file", "task_id", "logfile"}},
        {"text seq_num stays", msg({{"seq_num", "x7"}}), {{"id", "x7"}}, {}},
        {"empty xref counts as absent", msg({{"xref", Value::new_map()}}), {}, {"source_file", "source_line"}},
        {"xref with only file", msg({{"xref", rec({{"file", "a.py"}})}}), {{"source_file", "a.py"}, {"source_line", 0}}, {}},
        {"empty logs counts as absent", msg({{"logs", Value::new_map()}}), {}, {"log_file", "log_start", "log_size"}},
        {"logs with only file", msg({{"logs", rec({{"file", "/x"}})}}), {{"log_file", "/x"}, {"log_start", 0}, {"log_size", -1}},
         {"task_id"}},
        {"empty starttime text counts as absent", msg({{"starttime", ""}}), {}, {"start_time"}},
        {"null result keeps the empty default", msg({{"stoptime", kStop}, {"runtime", 1}, {"result", nullptr}}),
         {{"result", ""}}, {"result_reason", "result_data"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new handler for each case keeps registered tasks from leaking between them; the case
        // with only a file in logs relies on its path being unknown.
        SectionHandler handler;
        Value r = handler.parse_section(c.message);
        ASSERT_FALSE(r.contains("error")) << runtime::str(r);
        for (const auto& [k, v] : c.want) {
            // Presence is asserted first, so a missing key ends the test with its name instead of
            // failing inside at().
            ASSERT_TRUE(r.contains(k)) << k;
            EXPECT_EQ(r.at(k), v) << k;
            // Null is also checked directly, so the case does not rest on how Value compares with
            // a null.
            if (v.is_null()) {
                EXPECT_TRUE(r.at(k).is_null()) << k;
            }
        }
        for (const auto& k : c.absent) EXPECT_FALSE(r.contains(k)) << k;
    }
}

TEST(LiveSection, TaskEventsRegisterTheirLogForLaterSections) {
    SectionHandler handler;
    // The task message has no logs mapping, so its log range comes from logfile alone: start 0 and
    // size -1. The record itself gets no task_id, but its seq_num is registered as "2" for that
    // path.
    Value task = handler.parse_section(
        rec({{"event", "start_task"}, {"seq_num", 2}, {"type", "Task"}, {"name", "t1"}, {"logfile", "/run/P"}}));
    EXPECT_EQ(task.at("log_file"), Value("/run/P"));
    EXPECT_EQ(task.at("log_start"), Value(0));
    EXPECT_EQ(task.at("log_size"), Value(-1));
    EXPECT_FALSE(task.contains("task_id"));
    EXPECT_EQ(handler.task_for("/run/P"), Value("2"));

    auto section = [](const char* file) {
        return rec({{"event", "start_section"}, {"seq_num", 3}, {"type", "TestCase"}, {"name", "s"},
                    {"logs", rec({{"file", file}, {"begin", 10}, {"size", 5}})}});
    };
    Value known = handler.parse_section(section("/run/P"));
    EXPECT_EQ(known.at("task_id"), Value("2"));
    EXPECT_TRUE(known.at("task_id").is_text());
    // A path that no task registered is not an error: the range is still filled in and only
    // task_id is left out.
    Value unknown = handler.parse_section(section("/run/Q"));
    EXPECT_FALSE(unknown.contains("task_id"));
    EXPECT_EQ(unknown.at("log_start"), Value(10));
}

TEST(LiveSection, FailuresGiveTheTwoKeyRecordAndOneDebugTrace) {
    auto capture = std::make_shared<support::CapturingHandler>();
    capture->set_formatter(std::make_shared<runtime::logging::Formatter>("%(levelname)s %(message)s"));
    // This logger is shared by the whole process, so the handler and level set here are taken back
    // at the end of the test.
    auto& log = runtime::logging::get_logger("korvex.log.commands.parser.live");
    log.add_handler(capture);
    log.set_level(runtime::logging::DEBUG);

    const Value base = rec({{"event", "start_section"}, {"seq_num", 5}, {"type", "TestCase"}, {"name", "t"}});
    auto without = [&](const char* key) {
        // A deep copy is needed because copies of a Value share their map; erasing from a plain
        // copy would change base for the cases that follow.
        Value m = base.deep_copy();
        m.as_map().erase(key);
        return m;
    };
    auto with = [&](const char* key, Value v) {
        Value m = base.deep_copy();
        m.as_map().set(key, v);
        return m;
    };
    struct Case { const char* name; Value message; };
    // Each message breaks one rule. Empty text for starttime counts as absent, but other text is
    // an error. A result must hold a value even on a start event, where the record would say
    // "running" anyway. A stoptime needs a runtime, and a step needs an id because its name is
    // built from it.
    const Case cases[] = {
        {"no seq_num", without("seq_num")},
        {"no event", without("event")},
        {"type not text", with("type", 3)},
        {"text starttime", with("starttime", "2026-12-14 06:20:00")},
        {"stoptime without runtime", with("stoptime", kStop)},
        {"result without value", with("result", rec({{"reason", ""}, {"data", nullptr}}))},
        {"xref not a mapping", with("xref", "a.py:3")},
        {"logs without file", with("logs", rec({{"begin", 1}}))},
        {"step without id", with("type", "Step")},
        {"task event without logfile", with("event", "stop_task")},
        {"message not a mapping", Value("stop_section")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SectionHandler handler;
        size_t before = capture->lines().size();
        Value r = handler.parse_section(c.message);
        EXPECT_EQ(keys(r), (std::vector<std::string>{"error", "section"}));
        // The section key keeps the text form of the entire message, which works even when the
        // message is not a mapping.
        EXPECT_EQ(r.at("section"), Value(runtime::str(c.message)));
        EXPECT_FALSE(r.at("error").as_text().empty());
        auto lines = capture->lines();
        ASSERT_EQ(lines.size(), before + 1);
        // rfind with position 0 can match only at the start, so this tests for the prefix.
        EXPECT_EQ(lines.back().rfind("DEBUG ", 0), 0u) << lines.back();
    }
    // The first captured entry belongs to the first case, the one without seq_num, and must name
    // the missing key.
    const std::string first = capture->lines()[0];
    EXPECT_NE(first.find("KeyError: 'seq_num'"), std::string::npos) << first;
    log.remove_handler(capture.get());
    log.set_level(runtime::logging::NOTSET);
}

TEST(LiveSection, TaskEntryStaysWhenTheTaskMessageFailsLater) {
    SectionHandler handler;
    // The logs mapping has no file, which makes the conversion fail, but only after the task's log
    // was registered. Sections of that task can therefore still find its id.
    Value r = handler.parse_section(rec({{"event", "start_task"}, {"seq_num", 2}, {"type", "Task"}, {"name", "t"},
                                         {"logfile", "/run/P"}, {"logs", rec({{"size", 1}})}}));
    EXPECT_TRUE(r.contains("error"));
    EXPECT_EQ(handler.task_for("/run/P"), Value("2"));
}

TEST(LiveSection, ProcessDatetime) {
    // The year is padded to four digits, and the fraction and UTC offset are dropped: 999999
    // microseconds do not round 05 up to 06.
    EXPECT_EQ(SectionHandler::_process_datetime(runtime::DateTime{987, 1, 2, 3, 4, 5, 999999, 3600}),
              Value("0987-01-02T03:04:05"));
    EXPECT_TRUE(SectionHandler::_process_datetime(Value()).is_null());
    EXPECT_TRUE(SectionHandler::_process_datetime(Value("")).is_null());
    // parse_section turns such a TypeError into an error record; called directly, the function
    // lets it through. A Date without a time of day is refused as well.
    EXPECT_THROW(SectionHandler::_process_datetime(Value("2026-01-01")), runtime::TypeError);
    EXPECT_THROW(SectionHandler::_process_datetime(Value(runtime::Date{2026, 1, 1})), runtime::TypeError);
}

}  // namespace
