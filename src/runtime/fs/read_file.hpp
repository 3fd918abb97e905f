#pragma once
// Whole-file reads for documents that are parsed in one piece (results files, configuration).
#include <cstddef>
#include <limits>
#include <string>

namespace runtime::fs {

// The file's bytes. Errors raise FileNotFoundError / OSError naming the path; a directory
// raises OSError (EISDIR), and a file longer than `max_bytes` OSError (EFBIG) once that many
// bytes are read, so that an endless one (/dev/zero, a pipe that never ends) is refused too.
std::string read_file(const std::string& path, size_t max_bytes = std::numeric_limits<size_t>::max());

}  // namespace runtime::fs
