#include "korvex/log/commands/archive/kept_models.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "korvex/log/commands/archive/archive_base.hpp"
#include "runtime/aio/side_by_side.hpp"

namespace korvex::log::commands {

using runtime::Value;

namespace {

constexpr uint64_t kAllocation = 16;  // malloc's own bookkeeping per block

uint64_t text_bytes(const std::string& text) {
    // Short texts live inside the string object.
    return text.capacity() > 15 ? text.capacity() + 1 + kAllocation : 0;
}

// Adds what `value` takes to `total`. With `runs` set, the items of a long list are not walked
// here but handed over as runs of items, for walks of their own.
void add_bytes(const Value& value, uint64_t& total, std::vector<std::span<const Value>>* runs) {
    constexpr size_t kLongList = 64;
    // A work list rather than recursion: documents may nest deeply.
    std::vector<const Value*> pending{&value};
    while (!pending.empty()) {
        const Value* v = pending.back();
        pending.pop_back();
        switch (v->kind()) {
            case Value::Kind::Text: total += text_bytes(v->as_text()); break;
            case Value::Kind::List: {
                const auto& list = v->as_list();
                total += sizeof(runtime::List) + 2 * kAllocation + list.capacity() * sizeof(Value);
                if (runs && list.size() >= kLongList) {
                    constexpr size_t kRun = 256;
                    for (size_t from = 0; from < list.size(); from += kRun)
                        runs->push_back(std::span<const Value>(list).subspan(from, std::min(kRun, list.size() - from)));
                    break;
                }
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
}

}  // namespace

uint64_t estimated_bytes(const Value& value) {
    uint64_t total = sizeof(Value);
    add_bytes(value, total, nullptr);
    return total;
}

uint64_t estimated_bytes(const Value& value, unsigned threads) {
    uint64_t total = sizeof(Value);
    std::vector<std::span<const Value>> runs;
    add_bytes(value, total, &runs);
    std::vector<uint64_t> sums(runs.size(), 0);
    runtime::aio::run_side_by_side(runs.size(), threads, [&](size_t i) {
        for (const Value& item : runs[i]) add_bytes(item, sums[i], nullptr);  // in the list's own count
    });
    for (uint64_t bytes : sums) total += bytes;
    return total;
}

KeptPlace::~KeptPlace() {
    if (kept_) kept_->leave(*this);
}

void KeptPlace::bytes_changed(uint64_t bytes) {
    if (!kept_) return;  // counted from its next use
    if (bytes == 0) {
        kept_->leave(*this);
        return;
    }
    kept_->total_ = kept_->total_ - counted_ + bytes;
    counted_ = bytes;
}

KeptModels::~KeptModels() {
    *self_ = nullptr;
    for (ArchiveBase* archive : order_) archive->kept_place_.kept_ = nullptr;
}

void KeptModels::enrol(ArchiveBase& archive) { archive.kept_place_.home_ = self_; }

void KeptModels::leave(KeptPlace& place) {
    total_ -= place.counted_;
    order_.erase(place.at_);
    place.kept_ = nullptr;
    place.counted_ = 0;
}

void KeptModels::used(ArchiveBase& archive) {
    KeptPlace& place = archive.kept_place_;
    // One place per archive: one counted by another KeptModels moves here.
    if (place.kept_ && place.kept_ != this) place.kept_->leave(place);
    const uint64_t bytes = archive.kept_model_bytes();
    if (bytes == 0) {
        if (place.kept_) leave(place);  // keeps nothing (any more): nothing to count or let go
        return;
    }
    if (!place.kept_) {
        place.kept_ = this;
        place.at_ = order_.insert(order_.begin(), &archive);
        place.counted_ = 0;
    } else if (place.at_ != order_.begin()) {
        order_.splice(order_.begin(), order_, place.at_);
    }
    place.bytes_changed(bytes);
    // Least recently used first; a model a request still holds stays, and is tried again on a
    // later use.
    for (auto it = order_.end(); total_ > budget_bytes && it != order_.begin();) {
        const auto at = std::prev(it);
        ArchiveBase* other = *at;
        if (other == &archive) break;
        if (!other->drop_kept_model()) {
            it = at;
            continue;
        }
        // Dropping told the place already (its bytes went to 0); an archive that did not tell
        // leaves here.
        if (other->kept_place_.kept_ == this) leave(other->kept_place_);
    }
}

}  // namespace korvex::log::commands
