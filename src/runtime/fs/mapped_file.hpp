#pragma once
// A whole file mapped read-only, for documents parsed in one piece: no copy, and the pages
// come from the page cache. The view stays valid while the object lives; a file truncated
// meanwhile by someone else can fault, so use it only for files this process treats as fixed
// (extracted results files).
#include <string>
#include <string_view>

#include "runtime/fs/held_dir.hpp"

namespace runtime::fs {

class MappedFile {
public:
    // Errors raise FileNotFoundError / OSError naming the file; a directory raises OSError, any
    // other file that is not a regular one NotRegularFileError (FileAt::open_read).
    explicit MappedFile(const FileAt& file);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    std::string_view view() const noexcept { return {static_cast<const char*>(data_), size_}; }
    // Drops the resident pages wholly inside [from, to) from this process (they stay in the
    // page cache; reading them again maps them again). For inputs consumed front to back.
    void release(size_t from, size_t to) noexcept;

private:
    void* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace runtime::fs
