#pragma once
// Internals of zip extraction shared by the reader's two extraction calls.
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/fs/unique_fd.hpp"
#include "runtime/zip/zip.hpp"

namespace runtime::zip::detail {

// Raises before anything is written when the members break a limit or the free space of the
// directory open as `dirfd` (`dir` names it in messages).
void check_limits(zip_t* zip, const std::vector<uint64_t>& members, int dirfd, const std::string& dir,
                  const ExtractLimits& limits);

// A member whose path is taken by another kind of entry: a file "a" then a member "a/b", or a
// directory "d/" then a file "d"; or one at the name of the directory's own mark (kDirMarkName,
// at the top). Whole-archive extraction skips such a member.
class MemberConflict : public OSError {
public:
    using OSError::OSError;
};

// Raises BadZipFile when the data of two members overlap: many directory entries that point
// into one stream (the non-recursive zip bomb) would write its output once per entry. Reads the
// zip file open at `fd` (`path` names it in messages).
void check_member_overlap(int fd, const std::string& path);

// A digest of the zip file open at `fd`: its size and the bytes of its central directory and end
// records (or, when they cannot be found, of its last 64 KiB). OSError when it cannot be read.
uint64_t directory_digest(int fd, const std::string& path);

// Writes members below one directory, open as `root` (borrowed: it must outlive the extractor;
// `dir` names it in messages). Keeps the directories of the last member open, so the members of
// one folder (the usual order inside an archive) cost no repeated path walks.
class Extractor {
public:
    Extractor(zip_t* zip, int root, std::string dir, const std::atomic<bool>* stop = nullptr);
    void write(uint64_t index);
    // Whether what member `index` writes is there already: anything at its path counts (a link
    // too, never followed). A member whose name cleans to nothing counts as there. Its missing
    // parent directories are made on the way.
    bool present(uint64_t index);

private:
    // The raw name of member `index`, once a stop asked for has not ended the extraction
    // (ExtractionStopped); BadZipFile when it has none.
    const char* member_name(uint64_t index) const;
    // Opens (creating when missing) the first `depth` components, never through a link.
    int open_dirs(const std::vector<std::string>& parts, size_t depth);
    void write_file(uint64_t index, const std::string& name, int parent, const std::string& leaf);

    zip_t* zip_;
    std::string dir_;
    int root_;
    std::vector<std::string> open_names_;
    std::vector<fs::UniqueFd> open_fds_;
    std::vector<char> buffer_;
    const std::atomic<bool>* stop_;
};

}  // namespace runtime::zip::detail
