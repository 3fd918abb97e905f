#pragma once
#include <string>
#include <string_view>

namespace runtime::json {

// Appends `s` as a JSON string literal, quotes included: the short escapes for quote, backslash
// and the common controls, \u escapes for the other controls, DEL and every non-ASCII character
// (surrogate pairs above U+FFFF); bytes that are not UTF-8 are written as U+FFFD.
void append_ascii_string(std::string& out, std::string_view s);

}  // namespace runtime::json
