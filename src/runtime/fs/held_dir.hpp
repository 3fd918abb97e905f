#pragma once
// A directory held open, and the files below it opened through it: whatever is put at the
// directory's path later (a link planted in a shared temporary directory, another directory
// made there after a clean-up), what is opened through the held directory is in that very
// directory, and no link below it leads out.
//
// Nothing here needs /proc or openat2(2) (some kernels, chroots and sandboxes have neither):
// names are resolved one component at a time with openat(2). Blocking (a few system calls per
// component); any thread. A held directory is immutable and may be shared between threads.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/fs/file_stamp.hpp"
#include "runtime/fs/unique_fd.hpp"

namespace runtime::fs {

// Opens `name` below the directory open at `dirfd`, never leaving it: a ".." above it, an
// absolute link and a link whose target climbs out fail with EXDEV; links that stay below are
// followed (40 at most, then ELOOP). "", "." and a name that comes back to the directory open the
// directory itself; a name that ends in "/" or "/." must end at a directory (else ENOTDIR). An
// absolute `name` fails with EXDEV, one holding a NUL byte with EINVAL.
// `flags` as open(2)'s, without O_CREAT. Empty on failure, with errno set.
UniqueFd open_beneath(int dirfd, std::string_view name, int flags);

// Whether a look at a directory's path that failed with errno `err` found it gone: nothing there,
// a file on the way, or a link where none is followed (`follow_link` false). Any other failure
// (no descriptor or memory left, access refused, an I/O error) tells nothing of what is there.
bool gone_from_path(int err, bool follow_link);

// Whether an open below a held directory (open_beneath, HeldDir::open_below) that failed with
// errno `err` found no file of that name there: nothing at it or a file on the way, a name no
// file can have (too long, a NUL byte), or a way out (".." above it, a link out, a loop of
// links). Any other failure (no descriptor or memory left, access refused, an I/O error) tells
// nothing of the file.
bool names_no_file_below(int err);

// What opening below a held directory allows besides open_beneath's rules. The defaults suit a
// directory whose content comes from outside (an archive's): its links never name a place on
// this machine.
struct HeldDirOptions {
    // A link whose target is an absolute path through the directory (HeldDir::name_of) is
    // followed, walked on below the directory held, never through the path; other absolute
    // targets still fail with EXDEV. For a directory a user gave, whose links may name its files
    // by their full path.
    bool absolute_links_through = false;
};

class HeldDir {
public:
    // Opens the directory at `path` (a link there followed only with `follow_link`). Raises
    // FileNotFoundError or OSError naming the path when it cannot.
    static std::shared_ptr<const HeldDir> open(const std::filesystem::path& path, bool follow_link,
                                               HeldDirOptions options = {});
    // The directory open at `fd`, found at `path` (a link there followed only with `follow_link`).
    static std::shared_ptr<const HeldDir> adopt(UniqueFd fd, const std::filesystem::path& path, bool follow_link,
                                                HeldDirOptions options = {});

    int fd() const noexcept { return fd_.get(); }
    // The path it was opened at, for messages and for the look below.
    const std::filesystem::path& path() const noexcept { return path_; }
    // Whether a link at `path()` was followed to open it.
    bool follows_link() const noexcept { return follow_link_; }
    const HeldDirOptions& options() const noexcept { return options_; }

    // Whether `path()` still leads to this directory, looking as it was opened (a link followed
    // only if it was then). An inode held open cannot be given to another file, so the inode and
    // device tell it, with no owner or mode, which some file systems do not keep. One stat, one
    // fstat. False when nothing, a file or a link where none is followed is there, or when the
    // directory held is gone (FUSE and NFS fail its fstat so); OSError when the look fails
    // otherwise (no memory, access refused), which tells nothing of it.
    bool at_path() const;
    // Whether the directory was removed (its files went with it). One fstat.
    bool removed() const;

    // open_beneath of `name` in this directory, with its options.
    UniqueFd open_below(std::string_view name, int flags) const;
    // The name below this directory that `path` gives (a name relative to it, or an absolute path
    // through `path()` or through its real path, what realpath(3) gave when it was opened), its
    // ".." parts folded as text ("" for the directory itself); nothing when that climbs out or the
    // path is elsewhere. Text only: a link below may still lead out, which open_below refuses.
    std::optional<std::string> name_of(std::string_view path) const;

    HeldDir(UniqueFd fd, std::filesystem::path path, bool follow_link, std::string real_path,
            HeldDirOptions options = {});

private:
    UniqueFd fd_;
    std::filesystem::path path_;
    bool follow_link_;
    std::string real_path_;  // empty when it could not be told
    HeldDirOptions options_;
};

// A file to open: by its path, or by a name below a held directory (the directory is kept open
// as long as this object). Implicit from a path, so functions that take one take either.
class FileAt {
public:
    FileAt(std::string path) : shown_(std::move(path)) {}
    FileAt(const char* path) : shown_(path) {}
    FileAt(const std::filesystem::path& path) : shown_(path.string()) {}
    FileAt(std::shared_ptr<const HeldDir> dir, std::string name);

    // How messages name it: the path, or the held directory's path and the name.
    const std::string& shown() const noexcept { return shown_; }
    // The held directory; null for a path.
    const std::shared_ptr<const HeldDir>& dir() const noexcept { return dir_; }

    // open(2) with `flags` (O_CLOEXEC added): empty on failure, errno set.
    UniqueFd open(int flags) const;
    // Opens a regular file to read, never waiting to open it (reads then block as usual). Raises
    // FileNotFoundError or OSError naming `shown()` when it cannot, OSError (EISDIR) for a
    // directory, and NotRegularFileError for anything else that is no regular file (a FIFO, a
    // socket, a device). `seen`, when given, gets the fstat(2) of the file opened, which the
    // check took already.
    UniqueFd open_read(struct stat* seen = nullptr) const;
    // Whether it is there, as opening it (links followed as open() follows them) finds: false for
    // nothing there and for a name that leads out of its held directory (or round a loop of
    // links). Any other failure (no descriptor left, access refused, an I/O error) tells nothing
    // of the file: it raises OSError.
    bool exists() const;
    // Whether the name leads out of its held directory (through ".." or a link), or round a loop
    // of links, as opening it finds; false for a path, and for a file that is missing.
    bool leads_out() const;

private:
    std::shared_ptr<const HeldDir> dir_;
    std::string name_;
    std::string shown_;
};

// The stamp of `file` as opening it finds it (FileStamp::of for a path); the empty stamp when it
// cannot be opened.
FileStamp stamp_of(const FileAt& file);

}  // namespace runtime::fs
