#pragma once
#include <string>
#include <string_view>

namespace runtime::json {

// Appends `s` as a JSON string literal, quotes included: the short escapes for quote, backslash
// and the common controls, \u escapes for the other controls. With `ensure_ascii`, DEL and every
// non-ASCII character are \u-escaped too (surrogate pairs above U+FFFF); without, they are
// written as they stand. Bytes that are not UTF-8 are written as U+FFFD either way.
void append_json_string(std::string& out, std::string_view s, bool ensure_ascii);

}  // namespace runtime::json
