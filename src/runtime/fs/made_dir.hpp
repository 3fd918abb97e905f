#pragma once
// A directory this program made, held open only while it is in use: a viewer that knows thousands
// of archives, each with a directory of its own, cannot keep a descriptor for every one.
//
// What is kept of it is its path and its identity, read through the descriptor held when it was
// made: device and inode and, where the file system keeps them for the directory's whole life, its
// file handle (which carries the inode's generation) and its birth time, so that a new directory
// given a freed inode number is told apart (where there is neither, as on FUSE, it is not).
// Holding it again opens what is at the path (a link there followed only when it was at the
// making) and takes it only when it is that very directory.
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

#include "runtime/fs/held_dir.hpp"

namespace runtime::fs {

inline constexpr size_t kRecentHeldDirs = 16;

class MadeDir {
public:
    // Knows `made` by its path and identity; keeps it only while someone else does.
    explicit MadeDir(const std::shared_ptr<const HeldDir>& made);

    const std::filesystem::path& path() const noexcept { return path_; }

    // The directory, held: the one still in use when there is one and it is still at its path,
    // else the one at the path, opened anew, when it is the directory made. Null when the path
    // leads elsewhere or nowhere: nothing, a file, or a link where none was followed is there, or
    // another directory. It becomes the most recently held. Raises OSError when what is there
    // cannot be told (no descriptor or memory left, access refused, an I/O error): that is no
    // removal.
    std::shared_ptr<const HeldDir> hold() const;
    // hold() for a caller that has just found the path leading to the directory made (at_path):
    // the directory still in use, without a second look; hold() when none is.
    std::shared_ptr<const HeldDir> hold_after_look() const;
    // Whether the path still leads to the directory made, as hold() finds (and raises), without
    // keeping it open when it was not held.
    bool at_path() const;

    // What tells one directory from another while neither is held.
    struct Identity {
        uint64_t device = 0, inode = 0;
        std::string handle;           // empty when the file system gives no stable one
        int64_t born_sec = -1;        // -1 when the file system keeps no birth time
        uint32_t born_nsec = 0;
        bool operator==(const Identity&) const = default;
    };
    // The identity of the directory open at `fd`. OSError when it cannot be read.
    static Identity identity_of(int fd);

private:
    // What is at the path, opened, when it is the directory made.
    UniqueFd open_at_path() const;

    std::filesystem::path path_;
    bool follow_link_;
    HeldDirOptions options_;
    Identity identity_;
    mutable std::weak_ptr<const HeldDir> held_;
};

// Lets go of the directories kept open because they were held last (this thread's).
void forget_recent_held_dirs();

}  // namespace runtime::fs
