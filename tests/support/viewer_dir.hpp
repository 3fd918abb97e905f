#pragma once
// Finds the viewer's temporary directories where a test put them (TMPDIR below its own).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace support {

// The directory below `viewer_root` (the test's TMPDIR) holding `name`: an extraction directory,
// or the viewer's own one. A test failure when none does, and a path that holds nothing.
inline std::filesystem::path viewer_dir_holding(const std::filesystem::path& viewer_root, const std::string& name) {
    for (const auto& entry : std::filesystem::directory_iterator(viewer_root)) {
        if (std::filesystem::exists(entry.path() / name)) return entry.path();
    }
    ADD_FAILURE() << "no directory of the viewer holds " << name;
    return viewer_root / "none";
}

}  // namespace support
