#pragma once
// A directory this program made, held open only while it is in use: a viewer that knows thousands
// of archives, each with a directory of its own, cannot keep a descriptor for every one.
//
// What is kept of it is its path and what tells it from another directory while neither is held,
// read through the descriptor held when it was made (KnownBy). On the file systems known to keep
// a directory's numbers for its whole life (ext4, xfs, btrfs, tmpfs, f2fs, zfs, NFS: known_by),
// that is its device and inode, its file handle (which carries the inode's generation) and its
// birth time, so that a new directory given a freed inode number is told apart. Elsewhere
// (overlayfs over two file systems gives a directory a new inode number each time the kernel
// forgets it; FUSE, such as bindfs, often gives a directory made at a freed path the number of
// the one removed) it is what an age-based clean-up leaves of it: its device, the owner and mode
// it showed when it was made, and a random mark written into it then (dir_mark.hpp) when that is
// there. A directory of another owner or mode is another one, and its mark is not read; one with
// another mark (or a link or anything but a regular file at its name) too. One whose mark is
// missing is taken, and the mark written again: a clean-up removes it as any old file. While it
// is in use, the descriptor held tells it: an inode held open is given to no other directory.
// Holding it again opens what is at the path (a link there followed only when it was at the
// making) and takes it only when it is that very directory.
// While held, a shared BSD lock is taken on it (where the file system takes one), so that
// systemd-tmpfiles passes over it.
//
// The kRecentHeldDirs directories held last stay open, so that the requests of one archive open
// its directory once; any other closes when its last user lets it go.
//
// Blocking (a few system calls); one thread per object, and the recent ones are kept per thread
// (the event loop's). The HeldDir handed out may go to any thread.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "runtime/fs/dir_mark.hpp"
#include "runtime/fs/held_dir.hpp"

namespace runtime::fs {

inline constexpr size_t kRecentHeldDirs = 16;

class MadeDir {
public:
    // How the directory made is told from another one while neither is held.
    enum class KnownBy {
        numbers,  // device, inode, file handle and birth time
        mark,     // device and a mark written into it at the making (write_dir_mark)
    };
    // How a directory made on the file system of the directory open at `fd` is known: by its
    // numbers on the file systems known to keep them for the directory's life, else by a mark.
    // OSError when the file system cannot be told.
    static KnownBy known_by(int fd);

    // Knows `made`, just made, by its path and what known_by(made) gives; keeps it only while
    // someone else does. Writes the mark into it when it is known by one, and locks it as held.
    // OSError when it cannot.
    explicit MadeDir(const std::shared_ptr<const HeldDir>& made);
    // As above, known as `known` says whatever its file system (tests choose).
    MadeDir(const std::shared_ptr<const HeldDir>& made, KnownBy known);

    const std::filesystem::path& path() const noexcept { return path_; }
    KnownBy known_by() const noexcept { return known_; }

    // The directory, held: the one still in use when there is one and it is still at its path,
    // else the one at the path, opened anew, when it is the directory made (its mark written
    // again when a clean-up removed it). Null when the path leads elsewhere or nowhere: nothing, a
    // file, or a link where none was followed is there, or another directory (where the directory
    // is known by a mark: another owner, mode or mark). It becomes the most recently held. Raises
    // OSError when what is there cannot be told, or a missing mark cannot be written again (no
    // descriptor, memory or space left, access refused, an I/O error): that is no removal.
    std::shared_ptr<const HeldDir> hold() const;
    // hold() for a caller that has just found the path leading to the directory made (at_path):
    // the directory still in use, without a second look; hold() when none is.
    std::shared_ptr<const HeldDir> hold_after_look() const;
    // Whether the path still leads to the directory made, as hold() finds (and raises), without
    // keeping it open when it was not held, nor writing a missing mark again.
    bool at_path() const;

private:
    // What tells one directory from another while neither is held.
    struct Identity {
        uint64_t device = 0, inode = 0;
        std::string handle;     // empty when the file system gives no stable one
        int64_t born_sec = -1;  // -1 when the file system keeps no birth time
        uint32_t born_nsec = 0;
        uint32_t owner = 0, mode = 0;  // known by a mark: as shown (the permission bits)
        std::string mark;              // known by a mark: its bytes (no inode, handle nor birth time)
        bool operator==(const Identity&) const = default;
    };
    // What `known` uses of the directory open at `fd`, but its mark: its device, and known by its
    // numbers its inode, handle and birth time, else its owner and mode. OSError when they cannot
    // be read.
    static Identity identity_of(int fd, KnownBy known);
    // What is at the path, opened, when it is the directory made; a missing mark written again
    // with `write_missing_mark`.
    UniqueFd open_at_path(bool write_missing_mark) const;

    std::filesystem::path path_;
    bool follow_link_;
    HeldDirOptions options_;
    KnownBy known_;
    Identity identity_;
    mutable std::weak_ptr<const HeldDir> held_;
};

// Lets go of the directories kept open because they were held last (this thread's).
void forget_recent_held_dirs();

}  // namespace runtime::fs
