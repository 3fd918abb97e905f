#pragma once
// File names the service makes from data (a section's id) for files it saves and offers for
// download. Pure functions; callable from any thread.
#include <string>
#include <string_view>

namespace korvex::log::commands {

// `text` as a file name stem that every desktop system accepts and that stays one name in one
// directory: no path separator, none of the characters Windows and macOS refuse (< > : " \ | ? *),
// no control character, not a Windows device name (CON, NUL, COM1, ...), at most 200 bytes of
// whole UTF-8 characters, never empty. Each refused character becomes "_".
std::string desktop_safe_stem(std::string_view text);

}  // namespace korvex::log::commands
