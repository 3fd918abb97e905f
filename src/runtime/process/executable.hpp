#pragma once
// Where the running program's file is: the path it was started by (the kernel's AT_EXECFN
// auxiliary entry), taken from the working directory when relative, with every link resolved
// (realpath(3), which reads links one by one and needs no /proc), so it is told in a chroot, a
// build root or a sandbox without /proc too. Where that path leads nowhere (the working
// directory it was relative to is gone, or it names a descriptor: a start by fexecve), the
// kernel's link to the program, /proc/self/exe, tells it.
//
// Worked out once, on the first call: make that call first thing in main, before anything
// changes the working directory or opens a descriptor. Any thread after that.
#include <filesystem>
#include <string_view>

namespace runtime::process {

// The running program's absolute path, links resolved; empty when it cannot be told (its file
// has gone, or neither the path it was started by nor /proc tells it).
const std::filesystem::path& executable_path();

// The resolution behind executable_path for a program started by `started` (for tests).
std::filesystem::path executable_path_of(std::string_view started);

}  // namespace runtime::process
