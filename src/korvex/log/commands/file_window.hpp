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

// Calls `on_line(index, line)` for every whole line of the window (from `log_start`, until the
// total passes `log_size`; to the end of the file when `log_size` <= 0). A line keeps its "\n".
// `wanted(index)` says whether the line's bytes are needed; unwanted lines are only counted and
// never held in memory, whatever their length. Returns the number of lines of the window.
// Wanted lines are checked as UTF-8 (DecodeError); unwanted ones are not decoded at all.
int64_t scan_window_lines(const std::string& path, int64_t log_start, int64_t log_size,
                          const std::function<bool(int64_t)>& wanted,
                          const std::function<void(int64_t, std::string_view)>& on_line);

}  // namespace korvex::log::commands
