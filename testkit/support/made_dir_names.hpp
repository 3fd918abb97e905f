#pragma once
// What a test finds in a directory the viewer made, leaving out the viewer's mark
// (runtime::fs::kDirMarkName): it stands there where the temporary directory's file system does
// not keep a directory's numbers (TMPDIR on overlayfs or FUSE), and nowhere else.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/fs/dir_mark.hpp"

namespace support {

// The names directly in `dir`, sorted, but the mark.
inline std::vector<std::string> names_but_mark(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (name != runtime::fs::kDirMarkName) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Whether `dir` holds nothing but the mark.
inline bool empty_but_mark(const std::filesystem::path& dir) { return names_but_mark(dir).empty(); }

}  // namespace support
