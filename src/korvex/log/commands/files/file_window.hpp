#pragma once
// Blocking reads of a file window, shared by the directory reads and the execution scan.
// Call from a worker thread (runtime::aio::offload), never on the loop.
//
// Bytes are the unit. Text is strict UTF-8, except at a page's edges: a character belongs to the
// page it starts in, so a page completes its last character past the edge (at most 3 bytes) and
// leaves out continuation bytes at its start. A character cut by the end of the file (a log
// still being written) is left out. Other invalid bytes raise DecodeError.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace korvex::log::commands {

struct BytePage {
    int64_t count = 0;  // the window's size in bytes
    std::string text;
};

// The byte page [log_start + offset, +amount) of `path`, amount as the directory read defines it.
// The file is opened only when `offset` is inside the window.
BytePage read_byte_window(const std::string& path, int64_t log_start, int64_t log_size, int64_t offset,
                          int64_t limit);

// Calls `on_line(index, line)` for the lines with index in [want_from, want_to) among the whole
// lines of the window (from `log_start`, until the total passes `log_size`; to the end of the file
// when `log_size` <= 0). A line keeps its "\n". Other lines are only counted, never held in
// memory whatever their length, and never decoded. Returns the number of lines of the window.
// Lines handed out are checked as UTF-8 (DecodeError).
int64_t scan_window_lines(const std::string& path, int64_t log_start, int64_t log_size, int64_t want_from,
                          int64_t want_to, const std::function<void(int64_t, std::string_view)>& on_line);

}  // namespace korvex::log::commands
