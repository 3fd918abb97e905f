#pragma once
// The runtime's logging: named loggers in a dotted hierarchy.
//
// Contract used across the code base (keep it stable):
//   auto& log = runtime::logging::get_logger("korvex.log.commands.archive");
//   log.debug("text");                               // level methods take a finished text
//   log.debug("text", std::current_exception());    // ... and optionally an error whose trace is logged
//   if (log.is_enabled_for(runtime::logging::DEBUG)) ...  // guard costly formatting
// get_logger returns a reference that stays valid for the life of the process.
#include <exception>
#include <string>
#include <string_view>

namespace runtime::logging {

enum Level : int { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

class Logger {
public:
    explicit Logger(std::string name) : name_(std::move(name)) {}
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    const std::string& name() const noexcept { return name_; }
    bool is_enabled_for(int level) const noexcept;

    void log(int level, std::string_view msg, std::exception_ptr error = nullptr);
    void debug(std::string_view msg, std::exception_ptr error = nullptr) { log(DEBUG, msg, error); }
    void info(std::string_view msg, std::exception_ptr error = nullptr) { log(INFO, msg, error); }
    void warning(std::string_view msg, std::exception_ptr error = nullptr) { log(WARNING, msg, error); }
    void error(std::string_view msg, std::exception_ptr error = nullptr) { log(ERROR, msg, error); }
    void critical(std::string_view msg, std::exception_ptr error = nullptr) { log(CRITICAL, msg, error); }
    // ERROR with the trace of the exception being handled.
    void exception(std::string_view msg) { log(ERROR, msg, std::current_exception()); }

private:
    std::string name_;
};

// "" or "root" is the root logger.
Logger& get_logger(std::string_view name = "");

}  // namespace runtime::logging
