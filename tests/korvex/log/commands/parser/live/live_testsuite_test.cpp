/*
 * Builds job trees by hand and checks the flat list that SectionHandler::parse_testsuite makes of
 * them. The job comes first, followed by its tasks and everything below them in depth-first order,
 * each record pointing to its parent by id. On the way the handler registers each task's log file
 * with the task's number, and sections below get their task_id by looking up their own log file.
 * The walk also writes to the tree it is given, replacing the log range of tasks. Unlike the
 * conversion of single messages, a broken tree raises an exception.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvex/log/commands/parser/live/live.hpp"
#include "runtime/error.hpp"

namespace {

using korvex::log::commands::parser::live::SectionHandler;
using runtime::Map;
using runtime::Value;

Value rec(std::initializer_list<Map::Entry> entries) { return Value(Map(entries)); }
Value list(std::initializer_list<Value> items) { return Value(runtime::List(items)); }

const runtime::DateTime kStart{2026, 12, 14, 6, 20, 1, 0, std::nullopt};
// The stop is 59 seconds after the start, which matches the runtime that node() fills in.
const runtime::DateTime kStop{2026, 12, 14, 6, 21, 0, 0, std::nullopt};

std::vector<std::string> keys(const Value& record) {
    std::vector<std::string> out;
    for (const auto& [k, v] : record.as_map()) out.push_back(k);
    return out;
}

// A finished object of the tree with the needed attributes.
Value node(int seq, const char* type, const char* name, std::initializer_list<Map::Entry> extra = {}) {
    Value n = rec({{"seq_num", seq}, {"fullid", std::string("f.") + name}, {"name", name}, {"type", type},
                   {"starttime", kStart}, {"stoptime", kStop}, {"runtime", 59}});
    // Extra entries are applied last, so they can replace a default such as starttime as well as
    // add sections or logs.
    for (const auto& [k, v] : extra) n.as_map().set(k, v);
    return n;
}

// The job has number 1, so tasks directly below it carry the parent_id "1".
Value job(Value tasks) { return node(1, "Job", "nightly", {{"tasks", tasks}}); }

std::vector<std::string> names(const Value& records) {
    std::vector<std::string> out;
    for (const auto& r : records.as_list()) out.push_back(r.at("section_name").as_text());
    return out;
}

TEST(LiveTestsuite, FalseSuiteGivesAnEmptyList) {
    SectionHandler handler;
    // Null, false and an empty map all mean that there is no suite yet: the list is empty, nothing
    // is registered and no missing attribute is reported.
    for (const Value& v : {Value(), Value(false), Value::new_map()}) {
        EXPECT_EQ(handler.parse_testsuite(v).size(), 0u);
    }
    EXPECT_EQ(handler.tasks().size(), 0u);
}

TEST(LiveTestsuite, JobRecordAloneHasItsOwnKeyOrder) {
    SectionHandler handler;
    Value j = job(Value::new_list());
    j.as_map().set("result", rec({{"value", "passed"}, {"reason", nullptr}, {"data", nullptr}}));
    Value out = handler.parse_testsuite(j);
    ASSERT_EQ(out.size(), 1u);
    const Value& r = out.as_list()[0];
    // Here section_name comes ahead of parent_id and section_type, unlike in the task records, so
    // the two orders are checked separately.
    EXPECT_EQ(keys(r), (std::vector<std::string>{"id", "fullid", "section_name", "parent_id", "section_type", "result",
                                                 "result_reason", "result_data", "start_time", "stop_time", "run_time"}));
    EXPECT_TRUE(r.at("parent_id").is_null());
    EXPECT_EQ(r.at("result"), Value("passed"));

    // The same job is converted again without a stop time. Its stored result is still "passed",
    // yet the record says "running", and the empty fullid is dropped instead of being copied.
    j.as_map().set("stoptime", nullptr);
    j.as_map().set("fullid", "");
    Value running = handler.parse_testsuite(j).as_list()[0];
    EXPECT_EQ(running.at("result"), Value("running"));
    EXPECT_FALSE(running.contains("stop_time"));
    EXPECT_FALSE(running.contains("run_time"));
    EXPECT_FALSE(running.contains("fullid"));
}

TEST(LiveTestsuite, TasksRegisterTheirNumberAndCoverTheirWholeLog) {
    SectionHandler handler;
    handler.register_task("/run/P", "99");  // a task message came first; the tree replaces it
    Value s1 = node(4, "TestCase", "s1", {{"logs", rec({{"file", "/run/P"}, {"begin", 10}, {"size", 20}})}});
    Value bare = node(5, "TestCase", "bare");
    Value task = node(3, "Task", "t1", {{"logfile", "/run/P"}, {"logs", rec({{"file", "/old"}, {"begin", 7}})},
                                        {"sections", list({s1, bare})}});
    Value out = handler.parse_testsuite(job(list({task})));
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(handler.task_for("/run/P"), Value(3));
    EXPECT_TRUE(handler.task_for("/run/P").is_int());
    // The task's logs are rewritten in the caller's tree: file /old with begin 7 becomes /run/P
    // from 0 with size -1, since a task owns its whole log. The section s1 keeps its own range of
    // 10 and 20.
    EXPECT_EQ(task.at("logs").at("file"), Value("/run/P"));
    EXPECT_EQ(task.at("logs").at("size"), Value(-1));

    const Value& t = out.as_list()[1];
    EXPECT_EQ(keys(t), (std::vector<std::string>{"id", "fullid", "parent_id", "section_type", "section_name",
                                                 "start_time", "result", "stop_time", "run_time", "logfile", "log_file",
                                                 "log_start", "log_size", "task_id"}));
    EXPECT_EQ(t.at("parent_id"), Value("1"));
    EXPECT_EQ(t.at("log_start"), Value(0));
    EXPECT_EQ(t.at("task_id"), Value(3));
    // s1 gets the number 3 because its logs name the task's file. The section bare has no logs, so
    // it has neither a range nor a task_id, although it sits under the same task.
    EXPECT_EQ(out.as_list()[2].at("task_id"), Value(3));
    EXPECT_EQ(out.as_list()[2].at("log_start"), Value(10));
    EXPECT_EQ(out.as_list()[2].at("parent_id"), Value("3"));
    for (const char* k : {"log_file", "log_start", "log_size", "task_id", "event", "source_file"})
        EXPECT_FALSE(out.as_list()[3].contains(k)) << k;
}

TEST(LiveTestsuite, PreOrderProcessorsThenPluginsThenSections) {
    SectionHandler handler;
    // The plugin has a logfile of its own, so its range is widened like a task's: begin 5 and size
    // 9 become 0 and -1.
    Value g1 = node(12, "Plugin", "G1", {{"logfile", "/run/G"}, {"logs", rec({{"file", "/run/G"}, {"begin", 5}, {"size", 9}})}});
    Value task = node(2, "Task", "T", {{"logfile", "/run/T"},
                                      {"processors", rec({{"pre", list({node(11, "Processor", "P1")})}})},
                                      {"plugins", rec({{"mon", list({g1})}})},
                                      {"sections", list({node(13, "TestCase", "S1", {{"sections", list({node(14, "Step", "S2", {{"id", "1.1"}})})}}),
                                                         node(15, "TestCase", "S3")})}});
    Value out = handler.parse_testsuite(job(list({task})));
    // A node's children follow it before its next sibling, so S2 stands between S1 and S3. Its
    // step id is put in front of the name.
    EXPECT_EQ(names(out), (std::vector<std::string>{"nightly", "T", "P1", "G1", "S1", "1.1 S2", "S3"}));
    EXPECT_EQ(out.as_list()[3].at("log_start"), Value(0));
    EXPECT_EQ(out.as_list()[3].at("log_size"), Value(-1));
    EXPECT_EQ(g1.at("logs").at("begin"), Value(0));
    EXPECT_EQ(out.as_list()[5].at("parent_id"), Value("13"));
    EXPECT_EQ(out.as_list()[5].at("section_type"), Value("step"));
}

TEST(LiveTestsuite, MissingNeededAttributesRaise) {
    struct Case { const char* name; const char* erase; bool on_task; };
    const Case cases[] = {
        {"job fullid", "fullid", false}, {"job tasks", "tasks", false}, {"job starttime", "starttime", false},
        {"task fullid", "fullid", true}, {"task logfile", "logfile", true}, {"task seq_num", "seq_num", true},
        {"task runtime of a stopped task", "runtime", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The erase below works on the task after it was placed in the job, because the list
        // shares the same map. The task has a stoptime, which is what makes its runtime a needed
        // attribute.
        Value task = node(2, "Task", "T", {{"logfile", "/run/T"}});
        Value j = job(list({task}));
        (c.on_task ? task : j).as_map().erase(c.erase);
        SectionHandler handler;
        EXPECT_THROW(handler.parse_testsuite(j), runtime::KeyError);
    }
    SectionHandler handler;
    Value bad_time = job(list({node(2, "Task", "T", {{"logfile", "/run/T"}, {"starttime", "10:00"}})}));
    EXPECT_THROW(handler.parse_testsuite(bad_time), runtime::TypeError);
    // The entry outlives the failed call, so a caller that catches the error still finds the task
    // of this log.
    EXPECT_EQ(handler.task_for("/run/T"), Value(2));  // registered before the error
}

TEST(LiveTestsuite, HostileDepthIsAnOrdinaryError) {
    Value leaf = node(1, "TestCase", "leaf");
    // Each round wraps the previous node as the only section of a new one, giving 5001 nested
    // levels. The conversion must answer with a ValueError it raises itself, not by running out of
    // stack, which could not be caught.
    for (int i = 0; i < 5000; ++i) leaf = node(i + 2, "TestCase", "n", {{"sections", list({leaf})}});
    SectionHandler handler;
    EXPECT_THROW(handler.parse_testsuite(job(list({node(2, "Task", "T", {{"logfile", "/l"}, {"sections", list({leaf})}})}))),
                 runtime::ValueError);
}

}  // namespace
