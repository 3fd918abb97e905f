#pragma once
// Small files answered from memory (runtime::web only).
//
// A file of at most kMaxBytes is kept with what stat() showed when it was read (device, inode,
// size, modification and change times) and served again while stat() shows the same: one
// stat() instead of open, fstat, read and close per answer. A file modified in the last
// kSettleTime is not kept: file times are too coarse to tell two writes in a row apart.
// Bounded by kMaxEntries. Loop thread only.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "runtime/fs/file_stamp.hpp"

namespace runtime::web {

class SmallFiles {
public:
    static constexpr size_t kMaxBytes = 64 * 1024;
    static constexpr size_t kMaxEntries = 64;
    static constexpr std::chrono::seconds kSettleTime{2};

    // The content of `path` when it names a regular file of at most kMaxBytes, read now or kept;
    // null otherwise (missing, not regular, larger, unreadable): then the caller streams it or
    // answers as it would have.
    std::shared_ptr<const std::string> content(const std::string& path);

private:
    struct Entry {
        fs::FileStamp stamp;
        std::shared_ptr<const std::string> content;
    };
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace runtime::web
