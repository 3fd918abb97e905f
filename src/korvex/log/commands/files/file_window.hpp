#pragma once
// Blocking reads of a file window, shared by the directory reads and the execution scan.
// Call from a worker thread (runtime::aio::offload), never on the loop; read_byte_window_nowait
// is the one exception.
//
// Bytes are the unit. Text is strict UTF-8, except at a page's edges: a character belongs to the
// page it starts in, so a page completes its last character past the edge (at most 3 bytes) and
// leaves out continuation bytes at its start. A character cut by the end of the file (a log
// still being written) is left out. Other invalid bytes raise DecodeError.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/fs/held_dir.hpp"

namespace korvex::log::commands {

// Answers are built in memory, so a page is bounded whatever the request asks for: a byte page
// holds at most kMaxPageBytes (a whole window, `limit` 0, included), a line page stops before
// the line that would take it past kMaxPageBytes, and a line handed out is cut after
// kMaxLineBytes and ends in kLineCutMarker. Whole files go through the download route, which
// streams.
inline constexpr int64_t kMaxPageBytes = int64_t{16} << 20;
inline constexpr size_t kMaxLineBytes = size_t{1} << 20;
inline constexpr std::string_view kLineCutMarker = " [... line cut: longer than 1 MiB]\n";

struct BytePage {
    int64_t count = 0;  // the window's size in bytes
    std::string text;
};

// The byte page [log_start + offset, +amount) of `file`, amount as the directory read defines it.
// The file is opened only when `offset` is inside the window or the window runs to its end.
BytePage read_byte_window(const runtime::fs::FileAt& file, int64_t log_start, int64_t log_size, int64_t offset,
                          int64_t limit);
// The same page from `fd`, open on `path` (named in errors), a file of `size` bytes, without
// blocking: safe on the loop. Nothing when the page's bytes are not all in memory or the read
// fails (read_byte_window on a worker then answers). Raises what read_byte_window raises for the
// arguments and the text.
std::optional<BytePage> read_byte_window_nowait(int fd, int64_t size, const std::string& path, int64_t log_start,
                                                int64_t log_size, int64_t offset, int64_t limit);

// Calls `on_line(index, line)` for the lines with index in [want_from, want_to) among the whole
// lines of the window (from `log_start`, until the total reaches `log_size`: a line that starts
// inside the window belongs to it; to the end of the file when `log_size` <= 0). With
// `WindowEnd::NextLine` a total equal to `log_size` reads one line more: the command scan needs
// the next section's banner to close a section's last command. A line keeps its "\n"; one longer than kMaxLineBytes is cut there (at a
// character's start) and ends in kLineCutMarker instead. Other lines are only counted, never held
// in memory whatever their length, and never decoded. Returns the number of lines of the window.
// Lines handed out are checked as UTF-8 (DecodeError).
enum class WindowEnd { LastByte, NextLine };
int64_t scan_window_lines(const runtime::fs::FileAt& file, int64_t log_start, int64_t log_size, int64_t want_from,
                          int64_t want_to, const std::function<void(int64_t, std::string_view)>& on_line,
                          WindowEnd window_end = WindowEnd::LastByte);

// Writes the bytes of the window (as read_byte_window's whole window, without its page bound)
// to `out_fd`, a chunk at a time, so a multi-GB log costs no memory. Bytes are copied as stored.
// A read error names `file`, a write error `out_name`: the name the caller gives what it writes.
void copy_window(const runtime::fs::FileAt& file, int64_t log_start, int64_t log_size, int out_fd,
                 const std::string& out_name);

}  // namespace korvex::log::commands
