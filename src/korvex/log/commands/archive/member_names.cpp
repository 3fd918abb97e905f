/*
 * Reduces a zip's file names to sorted hashes once, so later lookups are a binary search.
 */
#include "korvex/log/commands/archive/member_names.hpp"

#include <algorithm>
#include <functional>

namespace korvex::log::commands {

namespace {
uint64_t hash_of(std::string_view name) { return std::hash<std::string_view>{}(name); }
}  // namespace

MemberNames::MemberNames(const runtime::zip::ZipReader& zip) : from_(zip.stamp()) {
    hashes_.reserve(zip.size());
    zip.for_each_file_name([this](std::string_view name) { hashes_.push_back(hash_of(name)); });
    // Sorting comes first: unique() drops only adjacent repeats, and holds() bisects this order.
    std::sort(hashes_.begin(), hashes_.end());
    hashes_.erase(std::unique(hashes_.begin(), hashes_.end()), hashes_.end());
    hashes_.shrink_to_fit();
}

bool MemberNames::holds(std::string_view name) const {
    // An empty name is refused unhashed, so no collision can admit it.
    return !name.empty() && std::binary_search(hashes_.begin(), hashes_.end(), hash_of(name));
}

}  // namespace korvex::log::commands
