/*
 * Turns runtime warnings into log records. One call adjusts which deprecation warnings pass the
 * filters, the other puts log_warning in the display path, so a warning goes through the filters,
 * then the hook, then the logger. The hook that was replaced is kept in an atomic, null at first.
 */
#include "korvex/log/warnings.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

#include "runtime/error.hpp"
#include "runtime/logging/stream.hpp"
#include "runtime/text/whitespace.hpp"

namespace korvex::log::warnings {

namespace rw = runtime::warnings;

namespace {
std::atomic<rw::ShowWarning> old_hook{nullptr};
}  // namespace

runtime::logging::Logger& logger() {
    static auto& l = runtime::logging::get_logger("warnings");
    return l;
}

void enable_deprecation_warnings(std::string_view module) {
    rw::filterwarnings("always", "", rw::DeprecationWarning(), module);
    std::vector<rw::Filter> unique;
    // Each filter is compared with those already kept, so the first copy wins: A, B, A becomes A,
    // B.
    for (auto& f : rw::filters())
        if (std::find(unique.begin(), unique.end(), f) == unique.end()) unique.push_back(std::move(f));
    rw::set_filters(unique);
}

void enable_warnings_to_log() {
    // The current hook must be read before the next line replaces it.
    old_hook.store(rw::showwarning());
    rw::set_showwarning(&log_warning);
}

rw::ShowWarning _oldshowwarning() { return old_hook.load(); }

void log_warning(const std::string& message, const rw::Category& category, const std::string& filename, int lineno,
                 runtime::logging::Stream* file, const std::optional<std::string>& line) {
    std::string text = filename + ":" + std::to_string(lineno) + ":\n" + category.name() + ": " + message + "\n";
    // A given line is used even when empty, which leaves out the source row; the lookup runs only
    // without one.
    std::string source = line ? *line : rw::getline(filename, lineno);
    if (!source.empty()) text.append("  ").append(runtime::text::strip(source)).append("\n");
    logger().warning(text);
    if (file) {
        try {
            file->write(text);
        } catch (const runtime::OSError&) {
            // The log already has the warning; a broken extra stream is not the caller's problem.
        }
    }
}

}  // namespace korvex::log::warnings
