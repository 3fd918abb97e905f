// Extraction of what a clean-up removed from an earlier extraction.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtime/fs/dir_mark.hpp"
#include "runtime/text/format.hpp"
#include "runtime/zip/extract_detail.hpp"
#include "runtime/zip/zip.hpp"

namespace runtime::zip {

uint64_t ZipReader::extract_missing_at(int dirfd, const std::string& shown, const ExtractLimits& limits) const {
    detail::Extractor extractor(zip_.get(), dirfd, shown, limits.stop);
    // The last member of a name wins, as in a whole extraction: one write a missing name.
    std::map<std::string, uint64_t> missing;
    for (uint64_t i = 0; i < count_; ++i) {
        try {
            if (extractor.present(i)) continue;
        } catch (const detail::MemberConflict&) {
            continue;  // skipped by the whole extraction too, which said so
        }
        const char* name = zip_get_name(zip_.get(), i, ZIP_FL_ENC_GUESS);
        missing[clean_member_name(name ? name : "")] = i;
    }
    if (missing.empty()) return 0;
    std::vector<uint64_t> members;
    for (const auto& [name, index] : missing) members.push_back(index);
    detail::check_limits(zip_.get(), members, dirfd, shown, limits);
    detail::check_member_overlap(fd_.get(), path_);
    uint64_t written = 0;
    for (uint64_t index : members) {
        try {
            extractor.write(index);
            ++written;
        } catch (const detail::MemberConflict&) {
        }
    }
    return written;
}

namespace {

// The name extraction writes member `index` as a file under; empty for a directory entry or a name
// that cleans to nothing.
std::string file_name_of(zip_t* zip, uint64_t index) {
    const char* member = zip_get_name(zip, index, ZIP_FL_ENC_GUESS);
    if (!member || !*member || std::string_view(member).back() == '/') return {};
    std::string name = clean_member_name(member);
    return name == fs::kDirMarkName ? std::string() : name;  // never written (Extractor::write)
}

}  // namespace

void ZipReader::for_each_file_name(const std::function<void(std::string_view)>& take) const {
    for (uint64_t i = 0; i < count_; ++i) {
        const std::string name = file_name_of(zip_.get(), i);
        if (!name.empty()) take(name);
    }
}

void ZipReader::extract_file_at(std::string_view name, int dirfd, const std::string& shown,
                                const ExtractLimits& limits) const {
    // The last member of the name wins, as in a whole extraction.
    std::optional<uint64_t> found;
    for (uint64_t i = 0; i < count_; ++i) {
        if (!name.empty() && file_name_of(zip_.get(), i) == name) found = i;
    }
    if (!found) throw KeyError(text::format("\"There is no item named '{}' in the archive\"", name));
    detail::check_limits(zip_.get(), {*found}, dirfd, shown, limits);
    detail::check_member_overlap(fd_.get(), path_);
    detail::Extractor(zip_.get(), dirfd, shown, limits.stop).write(*found);
}

uint64_t ZipReader::file_members() const {
    uint64_t files = 0;
    for (uint64_t i = 0; i < count_; ++i) files += file_name_of(zip_.get(), i).empty() ? 0 : 1;
    return files;
}

}  // namespace runtime::zip
