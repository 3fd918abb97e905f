#pragma once
// Helpers shared by the section view's reads and its execution scan.
#include <cstdint>
#include <optional>
#include <string_view>

#include "korvex/log/commands/parser/core/results_core.hpp"

namespace korvex::log::commands::parser {

// True when the job meta of the archive's current result has result_format "robot".
// RuntimeError when the archive has no parsed result.
bool is_robot_result(const ArchiveBase& archive);

// Extracts the archive, then gives the section's log file as one of its files (ArchiveBase::
// file_inside): raises the section's "doesn't have a logfile" error when it has none or when the
// file lies outside the archive's directory (the own directory for the viewer's own log,
// ArchiveBase::log_base). A missing file inside passes (opening it then reports it).
runtime::aio::Task<runtime::fs::FileAt> readable_logfile(const LogSection& section);
// The section's byte page and line page (the archive's read_bytes and read_lines over its log
// window), with readable_logfile's checks and errors; the check and the read are one worker job.
runtime::aio::Task<runtime::Value> read_section_bytes(const LogSection& section, int64_t offset, int64_t limit);
runtime::aio::Task<runtime::Value> read_section_lines(const LogSection& section, std::optional<int64_t> offset,
                                                      std::optional<int64_t> limit);
// The first line of the section's log window that a log page marks as an error, as
// FileHandler::first_error_inside answers it ({line, offset}, null when none is), with
// readable_logfile's checks and errors.
runtime::aio::Task<runtime::Value> read_section_first_error(const LogSection& section);

// The prefix test and time cut of a task-log line; `host` null raises TypeError.
bool has_line_prefix(const runtime::Value& host, std::string_view line);
runtime::Value time_of_line(std::string_view line);

}  // namespace korvex::log::commands::parser
