#pragma once
// Directories the viewer made that a clean-up may remove while it serves (a tmpfiles rule, a
// user's rm -rf): what was made, to tell it from whatever is at its path later, and making one
// again without trusting what someone else may have put at that path in a shared temporary
// directory. Blocking (a few system calls); any thread.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "runtime/fs/unique_fd.hpp"

namespace korvex::log::commands {

// A directory as it was made: a directory made again at the same path is another one.
struct DirIdentity {
    uint64_t device = 0, inode = 0;
    bool operator==(const DirIdentity&) const = default;
};

// The identity of the directory at `path`, links followed only when `follow_links`; nothing
// when no directory is there (then also for a link when they are not followed). One stat.
std::optional<DirIdentity> dir_identity(const std::filesystem::path& path, bool follow_links);

// Whether the directory at `path` is the one made, as hold_made_dir takes it (see there), looking
// without opening it. One stat.
bool is_made_dir(const std::filesystem::path& path, const DirIdentity& made, bool private_dir);

// A directory the viewer made, held open for a piece of work: what is done through it reaches
// that very directory whatever is put at its path meanwhile (a link planted after a clean-up
// leads nowhere); once the directory is removed, creating or opening anything in it fails.
class HeldDir {
public:
    HeldDir(runtime::fs::UniqueFd fd, std::filesystem::path path);
    int fd() const noexcept { return fd_.get(); }
    // The path it was opened at, for messages.
    const std::filesystem::path& path() const noexcept { return path_; }
    // The held directory itself as a path ("/proc/self/fd/N"), for code that opens files by
    // name; valid while this object lives.
    const std::string& at() const noexcept { return at_; }
    // Whether the directory was removed since (its files went with it). One fstat.
    bool removed() const;

private:
    runtime::fs::UniqueFd fd_;
    std::filesystem::path path_;
    std::string at_;
};

// Opens the directory at `path` when it is the one made (`made`), else raises OSError saying it is
// no longer there (FileNotFoundError when nothing is at the path). A private directory
// (`private_dir`) is never reached through a link and must still be this user's alone; a named
// extraction directory may be a link the user made. Blocking (open and fstat); any thread.
std::shared_ptr<const HeldDir> hold_made_dir(const std::filesystem::path& path, const DirIdentity& made,
                                             bool private_dir);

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
