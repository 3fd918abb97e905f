#pragma once
// Containment of outside-given names below a base directory. Blocking (realpath).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "runtime/fs/file_stamp.hpp"
#include "runtime/fs/held_dir.hpp"
#include "runtime/fs/unique_fd.hpp"

namespace korvex::log::commands {

// True when `name` (relative, or absolute) has no ".." component and, when relative, stays below
// the base lexically. Pure: touches no file.
bool lexically_inside(const std::filesystem::path& base, const std::filesystem::path& name);

// True when `path` exists and resolves (through every link) to `base` or below it.
bool resolves_inside(const std::filesystem::path& base, const std::filesystem::path& path);

// True when opening `path` could only reach `base` or below it: its existing part resolved through
// every link, the missing rest (".." included) normalised lexically. A missing file below `base`
// counts as inside, so a refusal never tells whether a file outside exists.
bool lands_inside(const std::filesystem::path& base, const std::filesystem::path& path);

// A file opened by open_held: the descriptor, the file's stamp and the base directory's identity
// at the time.
struct InsideFile {
    std::shared_ptr<const runtime::fs::UniqueFd> fd;
    runtime::fs::FileStamp stamp;
    uint64_t base_device = 0, base_inode = 0;
};

// Opens a file named below a held directory (`file.dir()` set), never blocking on a FIFO: opened
// through it, so it is inside by construction; its base is the held directory. Nothing when it
// is not a regular file, cannot be opened, or is named by a path alone. Then `*failure` (when
// given) tells why: 0 when no regular file is there to open (named by a path alone, not a
// regular file, missing or leading out: runtime::fs::names_no_file_below), else the errno of the
// failed open or look (no descriptor left, access refused), which tells nothing of the file.
std::optional<InsideFile> open_held(const runtime::fs::FileAt& file, int* failure = nullptr);

}  // namespace korvex::log::commands
