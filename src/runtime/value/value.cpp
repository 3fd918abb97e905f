/*
 * Implements Value, a variant of scalars, text, dates and shared lists and maps, with checked
 * access, copying and release. The as_ methods return the held alternative or end in wrong_kind,
 * and the lookups by key and index build on them or on the same variant test. Lists and maps sit
 * behind shared pointers, so several handles can reach one container; same_object tests for that
 * and deep_copy undoes it. Release guards the stack against deep nesting, and fill_container moves
 * collected members into a new container.
 */
#include "runtime/value/value.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "runtime/error.hpp"

namespace runtime {

namespace {

// Does not return, which is why the accessors can end with a call to it and no return value.
[[noreturn]] void wrong_kind(const Value& v, const char* wanted) {
    throw TypeError(std::string("expected ") + wanted + ", got " + type_name(v));
}

}  // namespace

Value::Value(Map m) : v_(std::make_shared<Map>(std::move(m))) {}

Value Value::new_list() { return Value(std::make_shared<List>()); }
Value Value::new_map() { return Value(std::make_shared<Map>()); }

bool Value::as_bool() const {
    if (auto* b = std::get_if<bool>(&v_)) return *b;
    wrong_kind(*this, "bool");
}
int64_t Value::as_int() const {
    if (auto* i = std::get_if<int64_t>(&v_)) return *i;
    // A bool counts as 0 or 1. A float is refused rather than cut to a whole number.
    if (auto* b = std::get_if<bool>(&v_)) return *b ? 1 : 0;
    wrong_kind(*this, "int");
}
double Value::as_float() const {
    if (auto* d = std::get_if<double>(&v_)) return *d;
    // Integers beyond 2^53 in size may be rounded, as a double cannot hold all of them.
    if (auto* i = std::get_if<int64_t>(&v_)) return static_cast<double>(*i);
    if (auto* b = std::get_if<bool>(&v_)) return *b ? 1.0 : 0.0;
    wrong_kind(*this, "float");
}
const std::string& Value::as_text() const {
    if (auto* s = std::get_if<std::string>(&v_)) return *s;
    wrong_kind(*this, "str");
}
const Date& Value::as_date() const {
    if (auto* d = std::get_if<Date>(&v_)) return *d;
    wrong_kind(*this, "date");
}
const DateTime& Value::as_datetime() const {
    if (auto* d = std::get_if<DateTime>(&v_)) return *d;
    wrong_kind(*this, "datetime");
}
// A const Value still gives a list that can be changed: const covers the handle, not the
// container, and a change shows through every handle that shares it.
List& Value::as_list() const { return *list_ptr(); }
Map& Value::as_map() const { return *map_ptr(); }
const ListPtr& Value::list_ptr() const {
    if (auto* l = std::get_if<ListPtr>(&v_)) return *l;
    wrong_kind(*this, "list");
}
const MapPtr& Value::map_ptr() const {
    if (auto* m = std::get_if<MapPtr>(&v_)) return *m;
    wrong_kind(*this, "dict");
}

// A value that is not a map gives null instead of an error, so lookups can be tried on any kind.
// The as_ methods and `at` throw in that case.
const Value* Value::find(std::string_view key) const noexcept {
    auto* m = std::get_if<MapPtr>(&v_);
    return m ? static_cast<const Map&>(**m).find(key) : nullptr;
}
Value* Value::find(std::string_view key) noexcept {
    auto* m = std::get_if<MapPtr>(&v_);
    return m ? (*m)->find(key) : nullptr;
}
// The fallback also serves when this is not a map. A key that is present with a null value gives
// that null, not the fallback.
Value Value::get(std::string_view key, Value fallback) const {
    if (auto* v = find(key)) return *v;
    return fallback;
}
Value& Value::operator[](std::string_view key) { return as_map()[key]; }
const Value& Value::at(std::string_view key) const {
    auto* m = std::get_if<MapPtr>(&v_);
    if (!m) throw TypeError(std::string("'") + type_name(*this) + "' object is not subscriptable");
    return static_cast<const Map&>(**m).at(key);
}
Value& Value::operator[](size_t i) const {
    auto& l = as_list();
    // The index is unsigned, so a negative number converted to it becomes huge and fails this test
    // too.
    if (i >= l.size()) throw ValueError("list index out of range");
    return l[i];
}

// Text is counted in bytes, not characters. Kinds without a length give 0 rather than an error.
size_t Value::size() const noexcept {
    switch (kind()) {
        case Kind::Text: return std::get<std::string>(v_).size();
        case Kind::List: return std::get<ListPtr>(v_)->size();
        case Kind::Map: return std::get<MapPtr>(v_)->size();
        default: return 0;
    }
}

// Compares identity, not content: two equal lists built apart are different objects. Scalars and
// text give false, even against themselves.
bool Value::same_object(const Value& other) const noexcept {
    if (auto* l = std::get_if<ListPtr>(&v_)) {
        auto* o = std::get_if<ListPtr>(&other.v_);
        return o && *o == *l;
    }
    if (auto* m = std::get_if<MapPtr>(&v_)) {
        auto* o = std::get_if<MapPtr>(&other.v_);
        return o && *o == *m;
    }
    return false;
}

namespace {
// Moves the children of a container this handle alone owns into `pending`, leaving it empty.
// A graph may be released on another thread than the one that last used its shared parts:
// a container is touched only when this handle is its last, and the fence makes the writes
// of the thread that dropped the other handle visible first.
void detach_children(Value& v, std::vector<Value>& pending) {
    if (auto* l = std::get_if<ListPtr>(&v.variant()); l && *l && l->use_count() == 1) {
        std::atomic_thread_fence(std::memory_order_acquire);
        // Scalars and text stay behind, since they hold no further containers and their
        // destruction cannot nest.
        for (auto& item : **l)
            if (item.is_list() || item.is_map()) pending.push_back(std::move(item));
    } else if (auto* m = std::get_if<MapPtr>(&v.variant()); m && *m && m->use_count() == 1) {
        std::atomic_thread_fence(std::memory_order_acquire);
        for (auto& entry : **m)
            if (entry.second.is_list() || entry.second.is_map()) pending.push_back(std::move(entry.second));
    }
}
}  // namespace

namespace {
// Containers nested up to this deep are released by the plain recursive destructors, which need
// no work list; deeper ones, level by level.
constexpr int kRecursiveReleaseDepth = 128;
// Counted per thread, because each thread has its own stack to protect.
thread_local int release_depth = 0;
}  // namespace

void Value::release_container() noexcept {
    if (release_depth < kRecursiveReleaseDepth) {
        // Clearing the variant may destroy the container and its children, which can come back
        // here one level deeper. The counter must therefore go up before the assignment and down
        // after it.
        ++release_depth;
        v_ = std::monostate{};
        --release_depth;
        return;
    }
    std::vector<Value> pending;
    try {
        detach_children(*this, pending);
        // Each container gives its nested containers to `pending` before `v` is destroyed at the
        // end of the turn, so the depth of the graph becomes length of the vector instead of
        // stack. A container that others still share is left whole, and just this handle's
        // reference goes.
        while (!pending.empty()) {
            Value v = std::move(pending.back());
            pending.pop_back();
            detach_children(v, pending);
        }
    } catch (const std::bad_alloc&) {
        // Out of memory for the work list: the rest is freed recursively, as before.
    }
}

// Recurses once per nesting level. A container reached by two paths is copied twice, so the copy
// does not keep the sharing inside the original.
Value Value::deep_copy() const {
    if (auto* l = std::get_if<ListPtr>(&v_)) {
        auto out = std::make_shared<List>();
        out->reserve((*l)->size());
        for (const auto& item : **l) out->push_back(item.deep_copy());
        return Value(std::move(out));
    }
    if (auto* m = std::get_if<MapPtr>(&v_)) {
        auto out = std::make_shared<Map>();
        out->reserve((*m)->size());
        for (const auto& [k, item] : **m) out->set(k, item.deep_copy());
        return Value(std::move(out));
    }
    return *this;
}

const char* type_name(const Value& v) noexcept {
    switch (v.kind()) {
        case Value::Kind::Null: return "NoneType";
        case Value::Kind::Bool: return "bool";
        case Value::Kind::Int: return "int";
        case Value::Kind::Float: return "float";
        case Value::Kind::Text: return "str";
        case Value::Kind::Date: return "date";
        case Value::Kind::DateTime: return "datetime";
        case Value::Kind::List: return "list";
        case Value::Kind::Map: return "dict";
    }
    return "object";
}

bool truthy(const Value& v) noexcept {
    switch (v.kind()) {
        case Value::Kind::Null: return false;
        case Value::Kind::Bool: return std::get<bool>(v.variant());
        case Value::Kind::Int: return std::get<int64_t>(v.variant()) != 0;
        // Both zeros are false, and NaN is true because it compares unequal to zero.
        case Value::Kind::Float: return std::get<double>(v.variant()) != 0.0;
        case Value::Kind::Text:
        case Value::Kind::List:
        case Value::Kind::Map: return v.size() != 0;
        case Value::Kind::Date:
        case Value::Kind::DateTime: return true;
    }
    return false;
}

namespace {

// One of 64 marks for a key, from its length and its first and last bytes (up to eight each).
unsigned key_mark(std::string_view key) noexcept {
    // Zeroed first so that keys shorter than eight bytes leave the rest defined. Up to eight
    // bytes, head and tail are the same bytes; a ten-byte key has its bytes 0..7 in one and 2..9
    // in the other.
    uint64_t head = 0, tail = 0;
    const size_t n = std::min<size_t>(key.size(), 8);
    std::memcpy(&head, key.data(), n);
    std::memcpy(&tail, key.data() + key.size() - n, n);
    const uint64_t mixed = (head ^ (tail * 0x9E3779B97F4A7C15ull) ^ key.size()) * 0xBF58476D1CE4E5B9ull;
    // The top six bits give 0..63, a bit position in the caller's 64-bit set. Different keys may
    // share a mark, which costs a search but never a wrong result.
    return static_cast<unsigned>(mixed >> 58);
}

}  // namespace

// Moves members[start..] into `container` and cuts them off the vector, leaving the entries before
// `start` untouched. `start` must not exceed the vector's size. For a list the keys are ignored. A
// map should come in empty, as the marks know just the keys added here.
void fill_container(Value& container, std::vector<Map::Entry>& members, size_t start) {
    auto first = members.begin() + static_cast<std::ptrdiff_t>(start);
    const size_t count = members.size() - start;
    if (container.is_list()) {
        List& list = container.as_list();
        list.reserve(count);
        for (auto it = first; it != members.end(); ++it) list.push_back(std::move(it->second));
    } else {
        Map& map = container.as_map();
        map.reserve(count);
        // Repeated keys are rare: a key whose mark no earlier key had is new without a search.
        uint64_t marks = 0;
        for (auto it = first; it != members.end(); ++it) {
            const uint64_t mark = uint64_t{1} << key_mark(it->first);
            if (marks & mark) {
                if (Value* earlier = map.find(it->first)) {
                    *earlier = std::move(it->second);
                    // A repeated key keeps its first position and takes the last value: a=1, b=2,
                    // a=3 ends as a=3, b=2. If the search finds nothing, two keys merely shared a
                    // mark, and the entry is appended below.
                    continue;
                }
            }
            // Once many different keys have set most of the 64 bits, nearly every further key is
            // searched for.
            marks |= mark;
            map.append(std::move(it->first), std::move(it->second));
        }
    }
    // The entries are moved-from by now. Erasing them keeps the vector's capacity for the next
    // container.
    members.erase(first, members.end());
}

}  // namespace runtime
