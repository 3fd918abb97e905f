/*
 * Maps a file's bytes into memory and unmaps them on destruction; an empty file leaves the data
 * pointer null, which both release and the destructor check before they touch the mapping.
 */
#include "runtime/fs/mapped_file.hpp"

#include <sys/mman.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "runtime/error.hpp"
#include "runtime/fs/unique_fd.hpp"

namespace runtime::fs {

MappedFile::MappedFile(const FileAt& file) {
    const std::string& path = file.shown();
    struct stat st {};
    UniqueFd fd = file.open_read(&st);
    if (st.st_size == 0) return;  // nothing to map; the view is empty
    size_ = static_cast<size_t>(st.st_size);
    // The mapping does not need the descriptor, which closes when the constructor returns.
    data_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (data_ == MAP_FAILED) {
        data_ = nullptr;
        raise_os_error(path, errno);
    }
    ::madvise(data_, size_, MADV_SEQUENTIAL);
}

void MappedFile::release(size_t from, size_t to) noexcept {
    static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    // Rounded inwards to whole pages: with 4096-byte pages, 100 to 9000 of a longer file drops
    // only 4096 to 8192.
    size_t first = (from + page - 1) / page * page;
    size_t last = std::min(to, size_) / page * page;
    if (data_ && first < last) ::madvise(static_cast<char*>(data_) + first, last - first, MADV_DONTNEED);
}

MappedFile::~MappedFile() {
    if (data_) ::munmap(data_, size_);
}

}  // namespace runtime::fs
