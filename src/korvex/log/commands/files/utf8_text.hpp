#pragma once
// Strict UTF-8 for text cut out of a file at byte positions. Raises DecodeError with the
// runtime's wording for invalid bytes.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace korvex::log::commands {

// Where the text of a byte page lies in `raw`, as (first byte, size): `raw` holds the page's
// `cut` bytes followed by up to 3 bytes after them. A character that starts before `cut` is
// completed from those bytes; leading continuation bytes (a character begun before the page) are
// left out when `may_start_inside`; a character cut by the end of `raw` is left out.
std::pair<size_t, size_t> utf8_page_span(std::string_view raw, size_t cut, bool may_start_inside);

// One whole line: leading continuation bytes left out when `may_start_inside`, a character cut
// by the end of the file left out.
std::string_view utf8_line_text(std::string_view line, bool may_start_inside);

// The length of the valid prefix of `s`; `truncated` tells whether what follows it is only the
// beginning of a valid character cut by the end of `s`.
size_t utf8_valid_prefix(std::string_view s, bool& truncated);

}  // namespace korvex::log::commands
