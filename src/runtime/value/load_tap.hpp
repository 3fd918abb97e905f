#pragma once
// Parts of a document handed over while a loader reads it, so that a caller can work on the
// parts read first while the rest is still being read (json::load_file, yaml::load_file).
//
// The tap names one mapping by its keys from the root mapping (`parent_path`) and, under it,
// two keys: the list under `items_key` is handed over item by item as each item is read (the
// list keeps a null in its place), then the list itself once it is complete; the list or map
// under `whole_key` is handed over (shared) once complete. A key written twice is reported
// each time it is read: the loaded document keeps only its last value, so the caller compares
// what it was handed with the document it finally gets. `take` is called on the loading
// thread, in document order; an exception from it ends the load with that exception.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/value/value.hpp"

namespace runtime {

class LoadTap {
public:
    enum class Part : uint8_t {
        Item,       // the next item of the list under `items_key`
        ItemsEnd,   // that list, complete (its items are nulls)
        Whole,      // the list or map under `whole_key`
        Abandoned,  // the loader cannot hand over a part safely (it may reach it again): it stops
    };

    LoadTap(std::vector<std::string> parent_path, std::string items_key, std::string whole_key)
        : parent_path_(std::move(parent_path)), items_key_(std::move(items_key)), whole_key_(std::move(whole_key)) {}
    virtual ~LoadTap() = default;
    LoadTap(const LoadTap&) = delete;
    LoadTap& operator=(const LoadTap&) = delete;

    virtual void take(Part part, Value value) = 0;

    // For the loaders: where an open container stands with respect to the tap.
    using Place = int8_t;
    static constexpr Place kRoot = 0;       // the root container
    static constexpr Place kElsewhere = -1;
    static constexpr Place kItems = -2;     // the list under `items_key`
    static constexpr Place kWhole = -3;     // the container under `whole_key`
    // The place of a container opened in a map at `parent` under `key` (`parent` not a map:
    // kElsewhere). A map on the parent path stands at the number of keys matched so far.
    Place place_of(Place parent, bool parent_is_map, std::string_view key, bool is_list) const {
        if (parent < 0 || !parent_is_map) return kElsewhere;
        const size_t matched = static_cast<size_t>(parent);
        if (matched < parent_path_.size()) {
            return key == parent_path_[matched] && !is_list ? static_cast<Place>(matched + 1) : kElsewhere;
        }
        if (key == items_key_) return is_list ? kItems : kElsewhere;
        if (key == whole_key_) return kWhole;
        return kElsewhere;
    }

private:
    std::vector<std::string> parent_path_;
    std::string items_key_;
    std::string whole_key_;
};

}  // namespace runtime
