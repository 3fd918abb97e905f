#pragma once
// The names an archive's zip file extracts files as (runtime::zip::clean_member_name), so that a
// name asked for is known to be a file of the archive, or not, without reading the zip file:
// a page of names the archive lacks, asked for again and again, then costs a lookup.
//
// Kept as 64-bit hashes of the names, 8 bytes a member whatever a name's length, so that every
// archive a user has can keep its names for as long as the viewer runs, apart from the parsed
// models and their budget. A name the archive lacks whose hash is a member's (about one in 2^64
// for each member) is taken for a member: the restore it starts finds nothing to extract, and the
// read answers as missing all the same.
//
// Immutable once made; any thread. Made on a worker from an open ZipReader.
#include <cstdint>
#include <string_view>
#include <vector>

#include "runtime/fs/file_stamp.hpp"
#include "runtime/zip/zip.hpp"

namespace korvex::log::commands {

class MemberNames {
public:
    // The names of the files `zip` extracts, read from its central directory.
    explicit MemberNames(const runtime::zip::ZipReader& zip);

    // Never false for a file of the archive; true for another name only when its hash collides.
    bool holds(std::string_view name) const;
    // The files told apart (names that several members share counted once).
    size_t size() const noexcept { return hashes_.size(); }
    // The zip file they were read from, as fstat() saw it.
    const runtime::fs::FileStamp& from() const noexcept { return from_; }

private:
    std::vector<uint64_t> hashes_;  // sorted, each once
    runtime::fs::FileStamp from_;
};

}  // namespace korvex::log::commands
