#pragma once
// Plain data as the runtime holds it: no value, true/false, integers, floats, texts (UTF-8),
// dates, date-times, lists and mappings. Lists and maps are held by shared reference, as the
// runtime does: copying a Value that holds a map gives a second handle to the same map, so a
// section record and the view built on it see one object. `deep_copy` makes an independent one.
//
// Maps keep insertion order; assigning an existing key keeps its place; erasing keeps the order
// of the rest. Keys are texts.
//
// Not thread-safe: a Value graph belongs to one thread at a time (built on a worker, handed to
// the loop when the awaited call completes). The last handle to a graph may still be dropped on
// another thread while parts of it are shared with graphs in use: reference counts are atomic
// and a container is taken apart only by its last holder.
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace runtime {

struct Date {
    int32_t year = 1;
    int32_t month = 1;
    int32_t day = 1;
    friend bool operator==(const Date&, const Date&) = default;
    friend auto operator<=>(const Date&, const Date&) = default;
};

// The calendar and clock fields take 16 bits so that a DateTime fits the 32 bytes a text takes:
// every Value, and so every map entry of a parsed report, is sized by its largest kind.
struct DateTime {
    int32_t year = 1;
    int16_t month = 1;
    int16_t day = 1;
    int16_t hour = 0;
    int16_t minute = 0;
    int16_t second = 0;
    int32_t microsecond = 0;
    // Seconds east of UTC when the value carries an offset; naive values have none.
    std::optional<int32_t> utc_offset;
    friend bool operator==(const DateTime&, const DateTime&) = default;
};

class Value;
class Map;
using List = std::vector<Value>;
using ListPtr = std::shared_ptr<List>;
using MapPtr = std::shared_ptr<Map>;

class Value {
public:
    enum class Kind : uint8_t { Null, Bool, Int, Float, Text, Date, DateTime, List, Map };

    Value() noexcept = default;
    Value(std::nullptr_t) noexcept {}
    Value(bool b) noexcept : v_(b) {}
    Value(int i) noexcept : v_(int64_t{i}) {}
    Value(long i) noexcept : v_(int64_t{i}) {}
    Value(long long i) noexcept : v_(int64_t{i}) {}
    Value(unsigned i) noexcept : v_(int64_t{i}) {}
    Value(double d) noexcept : v_(d) {}
    Value(std::string s) noexcept : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(Date d) noexcept : v_(d) {}
    Value(DateTime d) noexcept : v_(d) {}
    Value(List l) : v_(std::make_shared<List>(std::move(l))) {}
    Value(ListPtr l) noexcept : v_(std::move(l)) {}
    Value(Map m);
    Value(MapPtr m) noexcept : v_(std::move(m)) {}

    // Releasing the last handle to a deeply nested list or map frees it level by level
    // without recursion, so a document nested ten thousand deep cannot overflow the stack.
    Value(const Value&) = default;
    Value(Value&&) noexcept = default;
    Value& operator=(const Value& other) { return *this = Value(other); }
    Value& operator=(Value&& other) noexcept {
        if (this != &other) {
            Value old(std::move(*this));
            v_ = std::move(other.v_);
        }
        return *this;
    }
    ~Value() {
        if (v_.index() >= 7) release_container();
    }

    // A new, empty list or map.
    static Value new_list();
    static Value new_map();
    // A new, empty map with room for `capacity` entries, made in one allocation with them: for
    // maps whose size is known when they are made (loaded documents, records).
    static Value new_map(size_t capacity);

    Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
    bool is_null() const noexcept { return kind() == Kind::Null; }
    bool is_bool() const noexcept { return kind() == Kind::Bool; }
    bool is_int() const noexcept { return kind() == Kind::Int; }
    bool is_float() const noexcept { return kind() == Kind::Float; }
    // int, float or bool: what the runtime's arithmetic accepts.
    bool is_number() const noexcept { return is_int() || is_float() || is_bool(); }
    bool is_text() const noexcept { return kind() == Kind::Text; }
    bool is_date() const noexcept { return kind() == Kind::Date; }
    bool is_datetime() const noexcept { return kind() == Kind::DateTime; }
    bool is_list() const noexcept { return kind() == Kind::List; }
    bool is_map() const noexcept { return kind() == Kind::Map; }

    // Checked accessors: a wrong kind raises TypeError.
    bool as_bool() const;
    int64_t as_int() const;
    double as_float() const;  // int and bool widen
    const std::string& as_text() const;
    // The text itself, to change or move it out; null when this is no text.
    std::string* text_if() noexcept { return std::get_if<std::string>(&v_); }
    const Date& as_date() const;
    const DateTime& as_datetime() const;
    List& as_list() const;
    Map& as_map() const;
    const ListPtr& list_ptr() const;
    const MapPtr& map_ptr() const;

    // Map conveniences. `find` is null when this is not a map or the key is absent.
    const Value* find(std::string_view key) const noexcept;
    Value* find(std::string_view key) noexcept;
    bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
    // The value under `key`, or `fallback` when absent (or when this is not a map).
    Value get(std::string_view key, Value fallback = {}) const;
    // Map: insert-or-get (a new key gets no value, at the end). Raises TypeError on non-maps.
    Value& operator[](std::string_view key);
    // Map: the value under `key`; a missing key raises KeyError("'key'").
    const Value& at(std::string_view key) const;
    // List: element `i`; out of range raises IndexError-like ValueError.
    Value& operator[](size_t i) const;

    // Length of a text (bytes), list or map; 0 otherwise.
    size_t size() const noexcept;

    // Same list/map object (identity), not equality.
    bool same_object(const Value& other) const noexcept;
    Value deep_copy() const;

    const auto& variant() const noexcept { return v_; }

private:
    void release_container() noexcept;

    std::variant<std::monostate, bool, int64_t, double, std::string, Date, DateTime, ListPtr, MapPtr> v_;
};

class Map {
public:
    using Entry = std::pair<std::string, Value>;
    using iterator = Entry*;
    using const_iterator = const Entry*;

    Map() noexcept = default;
    Map(std::initializer_list<Entry> entries);
    Map(const Map& other);
    Map& operator=(const Map& other);
    // Moving takes the other map's entries; those of a map made by Value::new_map(capacity) are
    // moved one by one into new memory, as they live in that map's own block.
    Map(Map&& other);
    Map& operator=(Map&& other);
    ~Map();

    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    iterator begin() noexcept { return entries_; }
    iterator end() noexcept { return entries_ + size_; }
    const_iterator begin() const noexcept { return entries_; }
    const_iterator end() const noexcept { return entries_ + size_; }

    Value* find(std::string_view key) noexcept;
    const Value* find(std::string_view key) const noexcept;
    bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
    // Insert-or-get; a new key is appended with no value.
    Value& operator[](std::string_view key);
    // Assign, keeping the key's place when it exists.
    void set(std::string_view key, Value value);
    // Adds a key the caller knows is absent (a record built key by key), without searching
    // for it: appending a present key would leave the map with the key twice.
    void append(std::string key, Value value);
    // A missing key raises KeyError("'key'").
    const Value& at(std::string_view key) const;
    Value get(std::string_view key, Value fallback = {}) const;
    // Remove `key` (order of the rest kept); false when it was absent.
    bool erase(std::string_view key);
    // Remove and return; `fallback` when absent.
    Value pop(std::string_view key, Value fallback = {});
    void clear() noexcept;
    void reserve(size_t n);

private:
    friend class Value;
    struct Embedded {};

public:
    // For Value::new_map(capacity) alone (its tag is private): the map of a shared block whose
    // room for `capacity` entries follows the map in that block.
    Map(Embedded, size_t capacity) noexcept;

private:
    size_t position(std::string_view key) const noexcept;  // size() when absent
    void drop_index() noexcept { index_.reset(); }
    // Removes entry `i`, keeping the order of the rest.
    void remove_at(size_t i) noexcept;
    void grow(size_t capacity);
    void release_storage() noexcept;

    Entry* entries_ = nullptr;
    uint32_t size_ = 0;
    uint32_t capacity_ = 0;
    bool embedded_ = false;  // `entries_` is memory this map does not free
    // Built lazily for big maps; small ones are searched linearly, which is faster.
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    mutable std::unique_ptr<std::unordered_map<std::string, size_t, Hash, std::equal_to<>>> index_;
};

// The runtime's truthiness: no value, false, 0, 0.0, empty text/list/map are false; dates true.
bool truthy(const Value& v) noexcept;

// The runtime's text form (`str`): None, True, 1.0, 1e+16, 'quoted' texts inside containers,
// date-times with a blank between date and time.
std::string str(const Value& v);
// The runtime's `repr`: texts quoted.
std::string repr(const Value& v);

// The runtime's `int()`: texts with surrounding whitespace, a sign, Unicode decimal digits and
// single underscores between digits; floats truncate toward zero; bool counts as 0/1.
// Anything else raises TypeError; a text that is not an integer raises ValueError with the
// runtime's message ("invalid literal for int() with base 10: '...'").
int64_t to_int(const Value& v);

// The runtime's `float()`: texts with surrounding whitespace, a sign, decimal digits with single
// underscores between them, a fraction and an exponent, or "inf", "infinity", "nan" in any case;
// ints and bools widen. A text that is no number raises ValueError ("could not convert string
// to float: '...'"); anything else TypeError.
double to_float(const Value& v);

// Numeric add/subtract with bool counted as int and int+float giving float; texts and lists
// concatenate under `add`. Other mixes raise TypeError.
Value add(const Value& a, const Value& b);
Value subtract(const Value& a, const Value& b);

// The runtime's equality: 1 == 1.0 == True, texts by content, lists and maps element-wise
// (maps regardless of order).
bool operator==(const Value& a, const Value& b);

// The kind name the runtime would show in a TypeError ("int", "str", "NoneType", "dict"...).
const char* type_name(const Value& v) noexcept;

// How the loaders make a closed container: its members, gathered in `members` from `start` on
// (keys empty for a list), are moved into `container` (an empty list or map), sized exactly,
// and dropped from `members`. In a map a repeated key keeps its first place and takes the last
// value.
void fill_container(Value& container, std::vector<Map::Entry>& members, size_t start);

}  // namespace runtime
