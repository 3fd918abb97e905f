#pragma once
// Routes the runtime's warnings into the log: once enabled, every warning the filters let
// through becomes a WARNING record of the logger "warnings" instead of text on stderr.
//
// Both enabling operations change process-wide state and are not undone.
#include <optional>
#include <string>
#include <string_view>

#include "runtime/logging/logging.hpp"
#include "runtime/warnings/warnings.hpp"

namespace korvex::log::warnings {

// The logger "warnings" (the literal name, not this module's).
runtime::logging::Logger& logger();

// Always shows deprecation warnings of modules whose dotted name matches `module` from its start
// (by default the framework's own modules and the main program), and leaves each distinct filter
// once in the list, at its first place. An invalid pattern raises ValueError and changes nothing.
void enable_deprecation_warnings(std::string_view module = "korvex\\..*|__main__");

// Installs `log_warning` as the display hook, keeping the previous one in `_oldshowwarning`.
void enable_warnings_to_log();

// The display hook: "file:lineno:\nCategory: message\n" (plus "  source line\n" when one is
// known) logged at WARNING on `logger()`, then written to `file` when one is given (its I/O
// errors ignored). Nothing goes to stderr.
void log_warning(const std::string& message, const runtime::warnings::Category& category,
                 const std::string& filename, int lineno, runtime::logging::Stream* file = nullptr,
                 const std::optional<std::string>& line = std::nullopt);

// The hook that was installed before the latest `enable_warnings_to_log` (nothing reads it).
runtime::warnings::ShowWarning _oldshowwarning();

}  // namespace korvex::log::warnings
