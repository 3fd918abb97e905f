#pragma once
// The lines a log page marks as errors, and the first of them in a log window.
//
// A line is marked when it holds a record tag of severity 0 to 3 ("-3-ERROR: ") or one of the
// words ERROR, FAIL, FAILED, FAILURE, Traceback standing alone (ASCII letters, digits and "_"
// make words; any other byte parts them). This is the web page's own rule (lineClass in
// static/js/views/log_panel.js): the line found here is the one the page shows marked.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/fs/held_dir.hpp"

namespace korvex::log::commands {

// Whether the page marks `line` (given with or without its line feed).
bool marks_error(std::string_view line);

struct ErrorLine {
    int64_t line = 0;    // index among the window's lines, as line pages count them
    int64_t offset = 0;  // where the line starts, in bytes from the window's start
};

// The first marked line of the window (`log_start`, `log_size`, lines as scan_window_lines counts
// them), or nothing. A line longer than kMaxLineBytes is judged as a line page shows it: cut,
// ending in kLineCutMarker. Bytes are not decoded. The window is streamed a chunk at a time, so
// memory stays bounded whatever the file; blocking: call from a worker. Raises OSError for the
// file and ValueError for a negative `log_start`.
std::optional<ErrorLine> first_error_line(const runtime::fs::FileAt& file, int64_t log_start, int64_t log_size);

}  // namespace korvex::log::commands
