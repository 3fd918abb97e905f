#pragma once
// Level numbers and their names, as the runtime's logging keeps them.
#include <string>
#include <string_view>

namespace runtime::logging {

enum Level : int { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// "DEBUG" for 10; "Level N" for a number without a name.
std::string get_level_name(int level);
// The name of DEBUG, INFO, WARNING, ERROR and CRITICAL (fixed); "" for any other number.
std::string_view standard_level_name(int level) noexcept;
// Registers a name for a custom level (both directions). Thread-safe.
void add_level_name(int level, std::string name);
// A level from a name ("INFO") or a decimal text; raises ValueError("Unknown level: 'X'").
int check_level(std::string_view name);

}  // namespace runtime::logging
