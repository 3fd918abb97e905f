// The tree conversion runs on a worker while messages are converted on the loop thread; the task
// registry is all they share. Run under ThreadSanitizer (scripts/test --tsan).
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "korvex/log/commands/parser/live/live.hpp"

namespace {

using korvex::log::commands::parser::live::SectionHandler;
using runtime::Map;
using runtime::Value;

Value rec(std::initializer_list<Map::Entry> entries) { return Value(Map(entries)); }

// Sequence numbers stay distinct within one tree: the job takes 1, task i takes i + 2 and its only
// section 1000 + i, so 50 tasks give 1, 2 to 51 and 1000 to 1049. A task and its section name the
// same log file.
Value tree(int tasks) {
    const runtime::DateTime t{2026, 12, 14, 6, 20, 0, 0, std::nullopt};
    Value list = Value::new_list();
    for (int i = 0; i < tasks; ++i) {
        std::string log = "/run/TaskLog." + std::to_string(i);
        Value section = rec({{"seq_num", 1000 + i}, {"fullid", ""}, {"name", "s"}, {"type", "TestCase"},
                             {"starttime", t}, {"stoptime", nullptr}, {"logs", rec({{"file", log}, {"begin", 5}})}});
        list.as_list().push_back(rec({{"seq_num", i + 2}, {"fullid", ""}, {"name", "t"}, {"type", "Task"},
                                      {"starttime", t}, {"stoptime", nullptr}, {"logfile", log},
                                      {"sections", Value(runtime::List{section})}}));
    }
    return rec({{"seq_num", 1}, {"fullid", ""}, {"name", "job"}, {"type", "Job"}, {"starttime", t},
                {"stoptime", nullptr}, {"tasks", list}});
}

TEST(LiveReaderThreads, TreeOnAWorkerWhileMessagesArrive) {
    SectionHandler handler;
    Value suite = tree(50);  // built here, handed to the worker whole
    size_t tree_records = 0;
    std::thread worker([&] {
        for (int round = 0; round < 20; ++round) tree_records = handler.parse_testsuite(suite).size();
    });
    // The messages walk the same 50 log paths as the tree, so both threads meet on the same
    // registry entries. As 7 and 50 share no factor, 2000 rounds send a start_task for each path.
    for (int i = 0; i < 2000; ++i) {
        std::string log = "/run/TaskLog." + std::to_string(i % 50);
        const char* event = i % 7 == 0 ? "start_task" : "start_section";
        Value r = handler.parse_section(rec({{"event", event}, {"seq_num", i}, {"type", "TestCase"}, {"name", "x"},
                                             {"logfile", log}, {"logs", rec({{"file", log}})}}));
        ASSERT_FALSE(r.contains("error"));
        ASSERT_TRUE(r.contains("task_id") || i % 7 != 0);
    }
    // The worker writes tree_records without a lock, so it may be read only after the join. The
    // tree yields 1 job, 50 tasks and 50 sections, 101 records.
    worker.join();
    EXPECT_EQ(tree_records, 101u);
    EXPECT_EQ(handler.tasks().size(), 50u);
}

}  // namespace
