// Map: entries in insertion order, searched linearly while few, through a hash index when many.
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "runtime/error.hpp"
#include "runtime/value/value.hpp"

namespace runtime {

namespace {

// From this many entries on, lookups go through the hash index; a map that shrinks below it is
// searched linearly again.
constexpr size_t kIndexThreshold = 24;

std::string quoted_key(std::string_view key) {
    return "'" + std::string(key) + "'";
}

// A shared map made with its entries in one block: the shared control block (holding the map),
// then room for the entries. The allocator is stateless, so the control block does not carry
// it; the size of the room is passed to it, and where the room starts from it to the map's
// constructor, through the thread making the map.
thread_local size_t embedded_bytes = 0;
// Set by the allocator and read by the Map constructor that runs next on the same thread, within
// one allocate_shared call.
thread_local void* embedded_storage = nullptr;

// Passed to std::allocate_shared, which asks it for one block for control block and map. It
// enlarges that block by `embedded_bytes`, so the entries' room is freed together with the control
// block.
template <class T>
struct EmbeddedAllocator {
    using value_type = T;
    EmbeddedAllocator() = default;
    template <class U>
    EmbeddedAllocator(const EmbeddedAllocator<U>&) noexcept {}
    T* allocate(size_t n) {
        constexpr size_t align = alignof(Map::Entry);
        // Rounds the front part up so the entries start aligned: with an alignment of 8, 100 bytes
        // become 104.
        const size_t head = (n * sizeof(T) + align - 1) / align * align;
        char* block = static_cast<char*>(::operator new(head + embedded_bytes));
        embedded_storage = block + head;
        return reinterpret_cast<T*>(block);
    }
    void deallocate(T* p, size_t) noexcept { ::operator delete(p); }
    // Any instance may free what another allocated, as there is no state to differ in.
    template <class U>
    bool operator==(const EmbeddedAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace

Value Value::new_map(size_t capacity) {
    // Zero needs no room, and `capacity_` holds only 32 bits. For a larger request, reserve raises
    // std::length_error through grow.
    if (capacity == 0 || capacity > UINT32_MAX) {
        Value out = new_map();
        out.as_map().reserve(capacity);
        return out;
    }
    // Must be set before allocate_shared, whose call to `allocate` reads it.
    embedded_bytes = capacity * sizeof(Map::Entry);
    return Value(std::allocate_shared<Map>(EmbeddedAllocator<Map>(), Map::Embedded{}, capacity));
}

Map::Map(Embedded, size_t capacity) noexcept
    : entries_(static_cast<Entry*>(embedded_storage)), capacity_(static_cast<uint32_t>(capacity)), embedded_(true) {}

Map::Map(std::initializer_list<Entry> entries) : Map() {
    reserve(entries.size());
    // `set` rather than `append`, so a repeated key keeps its first place and takes the last
    // value.
    for (const auto& [k, v] : entries) set(k, v);
}

Map::Map(const Map& other) : Map() {
    reserve(other.size_);
    for (const Entry& entry : other) {
        new (entries_ + size_) Entry(entry);
        // Counted only once the entry exists. Should a copy throw, the destructor runs (the
        // delegated constructor has finished) and destroys just the entries made so far. The index
        // is not copied; a lookup rebuilds it.
        ++size_;
    }
}

Map& Map::operator=(const Map& other) {
    // The copy is complete before anything here changes, so a failed copy leaves this map as it
    // was.
    if (this != &other) *this = Map(other);
    return *this;
}

Map::Map(Map&& other) : Map() {
    if (!other.embedded_) {
        entries_ = std::exchange(other.entries_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        // The index maps keys to positions, not addresses, so it stays valid for the new owner.
        index_ = std::move(other.index_);
        return;
    }
    reserve(other.size_);
    for (Entry& entry : other) {
        new (entries_ + size_) Entry(std::move(entry));
        ++size_;
    }
    // The moved-from entries still have to be destroyed. `other` ends up empty but keeps its
    // embedded room for reuse.
    other.clear();
}

Map& Map::operator=(Map&& other) {
    if (this != &other) {
        // The old entries go last, with `taken`: one of them may hold `other`.
        Map taken(std::move(other));
        std::swap(entries_, taken.entries_);
        std::swap(size_, taken.size_);
        std::swap(capacity_, taken.capacity_);
        // The flag must travel with the pointer, or `taken` would free embedded memory or leak
        // memory of its own.
        std::swap(embedded_, taken.embedded_);
        std::swap(index_, taken.index_);
    }
    return *this;
}

Map::~Map() {
    std::destroy(begin(), end());
    release_storage();
}

void Map::release_storage() noexcept {
    if (!embedded_) ::operator delete(entries_);
}

// Moves the entries to a new heap block. The allocation comes first, so if it fails the map is
// untouched. Pointers and iterators into the map become invalid, but the index of positions stays
// good. Embedded room left behind is not used again and goes with the shared block.
void Map::grow(size_t capacity) {
    if (capacity > UINT32_MAX) throw std::length_error("map too large");
    auto* fresh = static_cast<Entry*>(::operator new(capacity * sizeof(Entry)));
    for (uint32_t i = 0; i < size_; ++i) {
        new (fresh + i) Entry(std::move(entries_[i]));
        entries_[i].~Entry();
    }
    release_storage();
    entries_ = fresh;
    capacity_ = static_cast<uint32_t>(capacity);
    embedded_ = false;
}

void Map::reserve(size_t n) {
    if (n > capacity_) grow(n);
}

size_t Map::position(std::string_view key) const noexcept {
    if (size_ < kIndexThreshold) {
        for (size_t i = 0; i < size_; ++i)
            if (entries_[i].first == key) return i;
        return size_;
    }
    // Even a const lookup may write `index_` here, so two threads may not search one map at the
    // same time.
    if (!index_) {
        index_ = std::make_unique<std::unordered_map<std::string, size_t, Hash, std::equal_to<>>>();
        index_->reserve(size_);
        for (size_t i = 0; i < size_; ++i) index_->emplace(entries_[i].first, i);
    }
    auto it = index_->find(key);
    return it == index_->end() ? size_ : it->second;
}

Value* Map::find(std::string_view key) noexcept {
    size_t i = position(key);
    return i < size_ ? &entries_[i].second : nullptr;
}
const Value* Map::find(std::string_view key) const noexcept {
    size_t i = position(key);
    return i < size_ ? &entries_[i].second : nullptr;
}

Value& Map::operator[](std::string_view key) {
    size_t i = position(key);
    if (i < size_) return entries_[i].second;
    append(std::string(key), Value());
    return entries_[size_ - 1].second;
}

void Map::set(std::string_view key, Value value) { (*this)[key] = std::move(value); }

void Map::append(std::string key, Value value) {
    // Capacity doubles from 1 (1, 2, 4, 8), which keeps repeated appends cheap on average.
    if (size_ == capacity_) grow(capacity_ == 0 ? 1 : size_t{capacity_} * 2);
    new (entries_ + size_) Entry(std::move(key), std::move(value));
    ++size_;
    // An existing index is extended in place; without this the new key would not be found.
    if (index_) index_->emplace(entries_[size_ - 1].first, size_ - 1);
}

const Value& Map::at(std::string_view key) const {
    if (auto* v = find(key)) return *v;
    throw KeyError(quoted_key(key));
}

Value Map::get(std::string_view key, Value fallback) const {
    if (auto* v = find(key)) return *v;
    return fallback;
}

void Map::remove_at(size_t i) noexcept {
    std::move(entries_ + i + 1, end(), entries_ + i);
    entries_[--size_].~Entry();
    // Entries after `i` have moved down by one, so the stored positions are stale. The next lookup
    // in a big map builds the index anew.
    drop_index();
}

bool Map::erase(std::string_view key) {
    size_t i = position(key);
    if (i >= size_) return false;
    remove_at(i);
    return true;
}

Value Map::pop(std::string_view key, Value fallback) {
    size_t i = position(key);
    if (i >= size_) return fallback;
    // The value is moved out first, because remove_at overwrites or destroys its entry.
    Value out = std::move(entries_[i].second);
    remove_at(i);
    return out;
}

void Map::clear() noexcept {
    std::destroy(begin(), end());
    // The capacity stays, so refilling the map up to it needs no new entry storage.
    size_ = 0;
    drop_index();
}

}  // namespace runtime
