#pragma once
// Reading zip archives and extracting them safely below one directory.
//
// Extraction never writes outside its directory and never leaves a half-written file:
// - member names are cleaned: empty, "." and ".." components and leading slashes are dropped,
//   so "../evil" lands as "evil" and "/abs/x" as "abs/x"; a name left empty is skipped, and so
//   is one left as the name of the directory's own mark (runtime/fs/dir_mark.hpp) at the top;
// - symbolic-link members are written as plain files holding the link text, because a link
//   created from an archive could point the next member's write anywhere;
// - directories are walked with O_NOFOLLOW, so an existing link in the directory is refused
//   rather than written through; given an open directory (`extract_all_at`, `extract_at`), it is
//   never looked up by name at all, so it is the very directory the caller checked;
// - each file is written under a temporary dot-name and renamed into place when complete, so
//   a reader sees the old file or the whole new one, never a part;
// - against zip bombs: a member that inflates past its declared size is stopped, and before
//   anything is written the declared total is checked against the free space and against
//   `ExtractLimits`, the member count against its limit, and members whose data overlap (one
//   stream listed under many names) are refused.
//
// A ZipReader is used by one thread at a time (libzip handles are not thread-safe); it may be
// opened on one thread and used on another.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.hpp"
#include "runtime/fs/file_stamp.hpp"
#include "runtime/fs/unique_fd.hpp"
#include "runtime/zip/zip_handle.hpp"

namespace runtime::zip {

// A file that is not a readable zip archive, a damaged member, or an archive over a limit.
class BadZipFile : public ValueError {
public:
    using ValueError::ValueError;
    const char* kind() const noexcept override { return "BadZipFile"; }
};

// The defaults are generous on purpose: real archives hold task logs of several GB and runs of
// many thousand files. They exist to turn a hostile archive into an error, not to ration disk.
struct ExtractLimits {
    uint64_t max_total_size = uint64_t{512} << 30;  // 512 GiB declared in all
    uint64_t max_members = 2'000'000;
    bool check_free_space = true;
    // Checked between members and between chunks of one: once set (from any thread), the
    // extraction ends with ExtractionStopped, leaving no partial file. Must outlive the call.
    const std::atomic<bool>* stop = nullptr;
};

// An extraction ended because its `stop` flag was set (the program is shutting down).
class ExtractionStopped : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
    const char* kind() const noexcept override { return "ExtractionStopped"; }
};

// Cleans a member name as extraction does; empty when nothing is left to write.
std::string clean_member_name(std::string_view name);

class ZipReader {
public:
    // Raises FileNotFoundError for a missing file, BadZipFile for one that is not a zip
    // archive, OSError for other failures to read it.
    explicit ZipReader(const std::string& path);
    // The zip file open at `fd` (taken over; on failure too), `path` naming it in messages: what
    // is read is that very file, whatever is put at the path meanwhile. Errors as above.
    ZipReader(fs::UniqueFd fd, std::string path);

    const std::string& path() const noexcept { return path_; }
    // The file read, as fstat() saw it when it was opened.
    const fs::FileStamp& stamp() const noexcept { return stamp_; }
    // Every member name as the archive lists it, directory entries included.
    std::vector<std::string> names() const;
    uint64_t size() const noexcept { return count_; }

    // Extracts every member below `dir` (which must exist). Later duplicates replace earlier
    // ones; a member whose path another kind of entry holds (a file "a", then "a/b"), or that
    // names the directory's mark, is skipped with a warning on the "runtime.zip" logger. On
    // failure, files completed before it stay; the failing one leaves nothing.
    void extract_all(const std::string& dir, const ExtractLimits& limits = {}) const;
    // Extracts the member named exactly `name` below `dir`; KeyError when there is none.
    void extract(std::string_view name, const std::string& dir, const ExtractLimits& limits = {}) const;
    // As extract_all and extract, below the directory open as `dirfd` (borrowed for the call, any
    // descriptor of a directory); `shown` names it in messages.
    void extract_all_at(int dirfd, const std::string& shown, const ExtractLimits& limits = {}) const;
    void extract_at(std::string_view name, int dirfd, const std::string& shown, const ExtractLimits& limits = {}) const;
    // Extracts below the directory open as `dirfd` the members whose file or directory is not
    // there (what a clean-up removed from an extraction), as extract_all_at would write them;
    // anything at a member's path counts as there. The limits hold for what is written. Returns
    // how many members were written.
    uint64_t extract_missing_at(int dirfd, const std::string& shown, const ExtractLimits& limits = {}) const;
    // Extracts below the directory open as `dirfd` the member that extraction writes as the file
    // `name` (a name as clean_member_name gives it; the last such member, as a whole extraction
    // writes it); KeyError when there is none.
    void extract_file_at(std::string_view name, int dirfd, const std::string& shown,
                         const ExtractLimits& limits = {}) const;
    // The names extraction writes files under (clean_member_name), handed to `take` one at a time
    // in the archive's order, a name that several members share once for each: one pass over the
    // central directory read at the opening.
    void for_each_file_name(const std::function<void(std::string_view)>& take) const;
    // A digest of the zip file's content as its central directory tells it (every member's name,
    // sizes, CRC-32 and place) and its size, read from the file (a few MB for a directory of many
    // thousand members): a file touched, or copied over with the same bytes, has the same digest;
    // another run's has another. It tells a change, not a forgery (CRC-32 can be matched). OSError
    // when the file cannot be read.
    uint64_t directory_digest() const;
    // How many members extraction writes as files (names that several members share counted for
    // each): no directory entries, no names that clean to nothing or to the directory's mark.
    uint64_t file_members() const;

private:
    std::string path_;
    fs::FileStamp stamp_;
    // A descriptor of the same open file, for the overlap check, which reads the directory records
    // itself (libzip does not tell where a member's data begins).
    fs::UniqueFd fd_;
    ZipHandle zip_;
    uint64_t count_ = 0;
};

}  // namespace runtime::zip
