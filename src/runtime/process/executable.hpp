#pragma once
// Where the running program's file is, told without /proc (a chroot, a build root or a sandbox
// may have none): the path it was started by (the kernel's AT_EXECFN auxiliary entry), taken
// from the working directory when relative, with every link resolved (realpath(3), which reads
// links one by one and needs no /proc).
//
// Worked out once, on the first call: make that call before anything changes the working
// directory (first thing in main). Any thread after that.
#include <filesystem>

namespace runtime::process {

// The running program's absolute path, links resolved; empty when it cannot be told (its file
// has gone, or it was started through a descriptor no longer open).
const std::filesystem::path& executable_path();

}  // namespace runtime::process
