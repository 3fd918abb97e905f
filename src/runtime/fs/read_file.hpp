#pragma once
// Whole-file reads for documents that are parsed in one piece (results files, configuration).
#include <string>

namespace runtime::fs {

// The file's bytes. Errors raise FileNotFoundError / OSError naming the path; a directory
// raises OSError (EISDIR).
std::string read_file(const std::string& path);

}  // namespace runtime::fs
