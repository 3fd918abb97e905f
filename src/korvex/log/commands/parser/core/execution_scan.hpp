#pragma once
// The streaming state machine that finds executions in a section's lines. Fed one line at a
// time, it keeps only the open execution and its first ten lines, so a scan of a large window
// runs in bounded memory. Plain data only: safe to run on a worker thread.
//
// Each closed execution goes to the sink when one is given (the one object of the open
// execution, reused for the next, so that a scan of 100k commands makes no object per command),
// else into the list `finish` returns.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvex/log/commands/parser/core/results_core.hpp"
#include "runtime/uuid/uuid.hpp"

namespace korvex::log::commands::parser {

class ExecutionScan {
public:
    // `host` null makes the first line holding "+++" raise TypeError.
    using Sink = std::function<void(const LogExecute&, const runtime::uuid::Bytes&)>;
    ExecutionScan(ArchiveBase& archive, runtime::Value host, std::string logfile, runtime::Value parent_id,
                  int64_t section_log_start, int64_t section_log_size, Sink sink = {});

    // One line as read (line end kept, or none for message lines), with its 0-based index.
    void feed(int64_t index, std::string_view line);
    // The closed executions in order (none with a sink); one still open is dropped.
    Executions finish() &&;

private:
    void close(int64_t index, std::string_view stripped);
    void open(int64_t index, std::string_view stripped);
    void set_execute_id(LogExecute& e, int64_t index);

    ArchiveBase* archive_;
    runtime::Value host_;
    std::string logfile_;
    std::string id_name_;  // the id's name-space bytes and logfile_, then the line index
    runtime::uuid::Bytes id_{};  // of the open execution
    runtime::Value parent_id_;
    int64_t log_start_;
    int64_t log_size_;
    Sink sink_;
    std::optional<LogExecute> current_;  // the open execution, or the last closed one to reuse
    bool open_ = false;
    std::vector<std::string> head_;  // the open execution's first lines, at most ten
    size_t head_lines_ = 0;          // of head_, those of the open execution
    Executions done_;
};

}  // namespace korvex::log::commands::parser
