#pragma once
// A directory tree walk in a fixed order, for searches whose first match must not depend on the
// order the file system lists entries in.
#include <filesystem>
#include <functional>

namespace runtime::fs {

// Walks the tree under `root` depth first, each directory's entries in file name order, and hands
// every entry to `visit`; false from `visit` ends the walk. Directories that cannot be read are
// passed over; links to directories are not followed (no cycles). An explicit stack, so depth
// costs no call stack.
void walk_in_name_order(const std::filesystem::path& root,
                        const std::function<bool(const std::filesystem::directory_entry&)>& visit);

}  // namespace runtime::fs
