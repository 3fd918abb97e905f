#include "korvex/log/commands/archive/member_names.hpp"

#include <algorithm>

namespace korvex::log::commands {

MemberNames::MemberNames(std::vector<std::string> names, runtime::fs::FileStamp from)
    : names_(std::move(names)), from_(from) {
    constexpr uint64_t kAllocation = 16;  // malloc's own bookkeeping per block
    bytes_ = sizeof(*this) + names_.capacity() * sizeof(std::string) + kAllocation;
    // Short names live inside the string object.
    for (const std::string& name : names_) bytes_ += name.capacity() > 15 ? name.capacity() + 1 + kAllocation : 0;
}

bool MemberNames::holds(std::string_view name) const {
    return !name.empty() && std::binary_search(names_.begin(), names_.end(), name, std::less<>());
}

}  // namespace korvex::log::commands
