#pragma once
// Directories the viewer made that a clean-up may remove while it serves (a tmpfiles rule, a
// user's rm -rf): what was made, to tell it from whatever is at its path later, and making one
// again without trusting what someone else may have put at that path in a shared temporary
// directory. Blocking (a few system calls); any thread.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace korvex::log::commands {

// A directory as it was made: a directory made again at the same path is another one.
struct DirIdentity {
    uint64_t device = 0, inode = 0;
    bool operator==(const DirIdentity&) const = default;
};

// The identity of the directory at `path`, links followed only when `follow_links`; nothing
// when no directory is there (then also for a link when they are not followed). One stat.
std::optional<DirIdentity> dir_identity(const std::filesystem::path& path, bool follow_links);

// A private directory (see make_private_temp_dir) made again after it was removed: at `path`
// when mkdir(path, 0700) succeeds, or when what is there is a real directory (no link) of this
// user with no group or other access; else a new one of make_private_temp_dir(), since the name
// may have been taken by someone else. Returns where it is. OSError when none can be made.
std::filesystem::path remake_private_dir(const std::filesystem::path& path);

// A named extraction directory (`unzip_dir` / the zip file's stem): made (mode 0777 less the
// umask) when missing, taken as it is when a directory (links followed) is there. OSError
// otherwise, FileNotFoundError when its parent is missing.
void make_named_dir(const std::filesystem::path& path);

}  // namespace korvex::log::commands
