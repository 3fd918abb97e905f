#pragma once
// The names an archive's zip file extracts files as (runtime::zip::clean_member_name), so that a
// name asked for is known to be a file of the archive, or not, without reading the zip file:
// a page of names the archive lacks, asked for again and again, then costs a lookup.
//
// Immutable once made; any thread. Made on a worker from an open ZipReader.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/fs/file_stamp.hpp"

namespace korvex::log::commands {

class MemberNames {
public:
    // `names` as ZipReader::file_names gives them (sorted, each once), of the zip file `from`.
    MemberNames(std::vector<std::string> names, runtime::fs::FileStamp from);

    bool holds(std::string_view name) const;
    size_t size() const noexcept { return names_.size(); }
    // An estimate of the memory held, for the budget of what archives keep between requests.
    uint64_t bytes() const noexcept { return bytes_; }
    // The zip file they were read from, as fstat() saw it.
    const runtime::fs::FileStamp& from() const noexcept { return from_; }

private:
    std::vector<std::string> names_;
    runtime::fs::FileStamp from_;
    uint64_t bytes_ = 0;
};

}  // namespace korvex::log::commands
