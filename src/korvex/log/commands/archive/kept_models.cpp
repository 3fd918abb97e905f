#include "korvex/log/commands/archive/kept_models.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "korvex/log/commands/archive/archive_base.hpp"

namespace korvex::log::commands {

using runtime::Value;

namespace {

constexpr uint64_t kAllocation = 16;  // malloc's own bookkeeping per block

uint64_t text_bytes(const std::string& text) {
    // Short texts live inside the string object.
    return text.capacity() > 15 ? text.capacity() + 1 + kAllocation : 0;
}

}  // namespace

uint64_t estimated_bytes(const Value& value) {
    // A work list rather than recursion: documents may nest deeply.
    uint64_t total = sizeof(Value);
    std::vector<const Value*> pending{&value};
    while (!pending.empty()) {
        const Value* v = pending.back();
        pending.pop_back();
        switch (v->kind()) {
            case Value::Kind::Text: total += text_bytes(v->as_text()); break;
            case Value::Kind::List: {
                const auto& list = v->as_list();
                total += sizeof(runtime::List) + 2 * kAllocation + list.capacity() * sizeof(Value);
                for (const auto& item : list) pending.push_back(&item);
                break;
            }
            case Value::Kind::Map: {
                const auto& map = v->as_map();
                // The entries, plus a key index that larger maps keep.
                total += sizeof(runtime::Map) + 2 * kAllocation + map.size() * (sizeof(runtime::Map::Entry) + 16);
                for (const auto& [key, item] : map) {
                    total += text_bytes(key);
                    pending.push_back(&item);
                }
                break;
            }
            default: break;
        }
    }
    return total;
}

void KeptModels::used(ArchiveBase& archive) {
    if (order_.empty() || order_.front() != &archive) {
        order_.remove(&archive);
        order_.push_front(&archive);
    }
    uint64_t total = 0;
    for (auto it = order_.begin(); it != order_.end();) {
        const uint64_t bytes = (*it)->kept_model_bytes();
        if (bytes == 0) {
            it = order_.erase(it);  // keeps nothing (any more): nothing to count or let go
            continue;
        }
        total += bytes;
        ++it;
    }
    for (auto it = order_.end(); total > budget_bytes && it != order_.begin();) {
        --it;
        if (*it == &archive) break;
        const uint64_t bytes = (*it)->kept_model_bytes();
        if (!(*it)->drop_kept_model()) continue;
        total -= bytes;
        it = order_.erase(it);
    }
}

uint64_t KeptModels::total_bytes() const {
    uint64_t total = 0;
    for (const ArchiveBase* archive : order_) total += archive->kept_model_bytes();
    return total;
}

}  // namespace korvex::log::commands
