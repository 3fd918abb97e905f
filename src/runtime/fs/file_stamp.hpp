#pragma once
// A file as stat() sees it, to tell a changed file from the one seen before: device, inode,
// size, and modification and change times (a change time cannot be set back, so a rewrite that
// restores the size and modification time still shows).
#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace runtime::fs {

struct FileStamp {
    bool exists = false;
    bool regular = false;
    uint64_t device = 0, inode = 0, size = 0;
    int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;

    static FileStamp of(const struct stat& st) {
        auto nanoseconds = [](const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
        return {true,
                S_ISREG(st.st_mode),
                static_cast<uint64_t>(st.st_dev),
                static_cast<uint64_t>(st.st_ino),
                static_cast<uint64_t>(st.st_size),
                nanoseconds(st.st_mtim),
                nanoseconds(st.st_ctim)};
    }
    // The stamp of `path` (links followed); the empty stamp when stat() fails.
    static FileStamp of(const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? of(st) : FileStamp{};
    }
};

}  // namespace runtime::fs
