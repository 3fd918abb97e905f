#pragma once
// Live section records: a running job's reporter messages and test-suite tree turned into the
// flat section records the live view sends to browsers.
//
// A message record has these keys, in this order, each only when the message provides it
// (see parse_section): event, id, parent_id, section_type, section_name, fullid, start_time,
// result, result_reason, result_data, stop_time, run_time, source_file, source_line, logfile,
// log_file, log_start, log_size, task_id. A tree record has no `event` and puts `fullid` second:
// id, fullid, parent_id, section_type, section_name, start_time, result, result_reason,
// result_data, stop_time, run_time, source_file, source_line, logfile, log_file, log_start,
// log_size, task_id. The job record: id, fullid, section_name, parent_id, section_type,
// result, result_reason, result_data, start_time, stop_time, run_time.
//
// `task_id` is what the task registry holds for the section's task log: the record id (text)
// of the task message that registered it, or the task's `seq_num` (a number) when the tree
// registered it last. Browsers read both as they come.
//
// Threads: parse_section runs on the loop thread while parse_testsuite may run on a worker at
// the same time; the task registry is the only state they share and every single read or
// write of it is locked. Records and lists returned belong to the caller.
#include <mutex>
#include <string>

#include "runtime/value/value.hpp"

namespace korvex::log::commands::parser::live {

class SectionHandler {
public:
    SectionHandler();

    // One reporter message -> one live record. Never raises (bar cancellation): on any error it
    // logs the trace at debug level on "korvex.log.commands.parser.live" and returns the
    // failure record {error: the error's message, section: the message as text}. A task event
    // ("start_task", "stop_task") registers the message's `logfile` under the record's id,
    // even when the conversion fails afterwards.
    runtime::Value parse_section(const runtime::Value& section);

    // The job's suite tree (Explorer::testsuite()) -> a list: the job record, then every task,
    // processor, plugin and section depth first. No value or a false value gives an empty
    // list. Registers every task's `logfile` under its `seq_num` and sets each task's and
    // plugin's `logs` to {file: logfile, begin: 0, size: -1} in the tree itself. Raises on a
    // missing needed key (KeyError), a bad time (TypeError) and the like; what was registered
    // before the error stays.
    runtime::Value parse_testsuite(const runtime::Value& testsuite);
    // One object of the tree and everything below it; `parent` is its parent's record.
    runtime::Value parse_testsuite_section(const runtime::Value& section, const runtime::Value& parent);

    // "%Y-%m-%dT%H:%M:%S" of a date-time; no value when `dt` counts as false. Raises TypeError
    // for anything else.
    static runtime::Value _process_datetime(const runtime::Value& dt);

    // The task registry: task-log path -> task id. Entries are added or replaced, never removed.
    runtime::Value tasks() const;            // a snapshot, as a map
    runtime::Value task_for(const std::string& logfile) const;  // no value when unregistered
    void register_task(const std::string& logfile, runtime::Value task_id);

private:
    mutable std::mutex tasks_mutex_;
    runtime::Map tasks_;  // insertion order kept for the snapshot
};

}  // namespace korvex::log::commands::parser::live
