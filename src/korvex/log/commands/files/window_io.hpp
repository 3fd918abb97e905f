#pragma once
// The blocking file pieces the window reads share (file_window.cpp, error_lines.cpp).
#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/fs/unique_fd.hpp"

namespace korvex::log::commands::window_io {

// Reads up to `n` bytes at `pos`; fewer only at the end of the file.
size_t pread_full(int fd, char* out, size_t n, int64_t pos, const std::string& path);
// ValueError "<name> must not be negative: <value>".
void require_not_negative(int64_t value, const char* name);
// The line feeds in [p, end).
int64_t count_feeds(const char* p, const char* end);

}  // namespace korvex::log::commands::window_io
