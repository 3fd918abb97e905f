#pragma once
// Unicode case mapping as the runtime's str.lower/str.upper do it: full mappings, not locale
// dependent ("ß".upper() is "SS", a final sigma lowers to "ς"). Bytes that are not UTF-8 come
// out as U+FFFD.
#include <string>
#include <string_view>

namespace runtime::text {

std::string lower(std::string_view s);
std::string upper(std::string_view s);

}  // namespace runtime::text
