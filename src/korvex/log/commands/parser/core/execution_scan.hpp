#pragma once
// The streaming state machine that finds executions in a section's lines. Fed one line at a
// time, it keeps only the open execution and its first ten lines, so a scan of a large window
// runs in bounded memory. Plain data only: safe to run on a worker thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvex/log/commands/parser/core/results_core.hpp"

namespace korvex::log::commands::parser {

class ExecutionScan {
public:
    // `host` null makes the first line holding "+++" raise TypeError.
    ExecutionScan(ArchiveBase& archive, runtime::Value host, std::string logfile, runtime::Value parent_id,
                  int64_t section_log_start, int64_t section_log_size);

    // One line as read (line end kept, or none for message lines), with its 0-based index.
    void feed(int64_t index, std::string_view line);
    // The closed executions in order; one still open is dropped.
    Executions finish() &&;

private:
    void close(int64_t index, std::string_view stripped);
    void open(int64_t index, std::string_view stripped);

    ArchiveBase* archive_;
    runtime::Value host_;
    std::string logfile_;
    runtime::Value parent_id_;
    int64_t log_start_;
    int64_t log_size_;
    std::shared_ptr<LogExecute> current_;
    std::vector<std::string> head_;  // the open execution's first lines, at most ten
    Executions done_;
};

}  // namespace korvex::log::commands::parser
