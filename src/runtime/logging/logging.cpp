// Placeholder until the full logging runtime lands: WARNING and above to stderr.
#include "runtime/logging/logging.hpp"

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "runtime/error.hpp"

namespace runtime::logging {

bool Logger::is_enabled_for(int level) const noexcept { return level >= WARNING; }

// Text, trace and newline are joined first and go out in one fwrite, which locks the stream for
// the call, so lines from several threads do not mix.
void Logger::log(int level, std::string_view msg, std::exception_ptr error) {
    if (!is_enabled_for(level)) return;
    std::string line(msg);
    if (error) line += "\n" + format_trace(error);
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

Logger& get_logger(std::string_view name) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
    // Held over both find and emplace, so two threads asking for the same new name get one logger.
    std::lock_guard lock(mutex);
    auto it = loggers.find(name);
    // Entries are not erased, which keeps returned references good.
    if (it == loggers.end()) it = loggers.emplace(std::string(name), std::make_unique<Logger>(std::string(name))).first;
    return *it->second;
}

}  // namespace runtime::logging
