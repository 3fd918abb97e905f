#pragma once
#include <string>
#include <string_view>

namespace runtime::json {

// Appends `s` as a JSON string literal, quotes included: the short escapes for quote, backslash
// and the common controls, \u escapes for the other controls. With `ensure_ascii`, DEL and every
// non-ASCII character are \u-escaped too (surrogate pairs above U+FFFF); without, they are
// written as they stand. Bytes that are not UTF-8 are written as U+FFFD either way.
void append_json_string(std::string& out, std::string_view s, bool ensure_ascii);
// The same, written at `used` in `out`, whose bytes from `used` on are room (grown when short,
// never shrunk); `used` is moved past the literal. A writer of many literals keeps its room
// across them instead of growing and cutting the string for each.
void put_json_string(std::string& out, size_t& used, std::string_view s, bool ensure_ascii);
// Makes room in `out` for `n` bytes from `used`: within the string's capacity a step at a time
// (no copy, and only the new bytes are written), past it by doubling the capacity.
void grow_room(std::string& out, size_t used, size_t n);
// Writes `s` as it stands at `used` in such a string (a literal, a separator, text already JSON);
// `used` is moved past it.
inline void put_raw(std::string& out, size_t& used, std::string_view s) {
    if (out.size() - used < s.size()) grow_room(out, used, s.size());
    s.copy(out.data() + used, s.size());
    used += s.size();
}

}  // namespace runtime::json
