#pragma once
// The runtime's logging: named loggers in a dotted hierarchy.
//
// Contract used across the code base (keep it stable):
//   auto& log = runtime::logging::get_logger("korvex.log.commands.archive");
//   log.debug("text");                               // level methods take a finished text
//   log.debug("text", std::current_exception());    // ... and optionally an error whose trace is logged
//   if (log.is_enabled_for(runtime::logging::DEBUG)) ...  // guard costly formatting
// get_logger returns a reference that stays valid for the life of the process.
//
// A logger without a level of its own (NOTSET) takes its nearest ancestor's. A record goes to
// the handlers of its logger and, while `propagate` holds, of each ancestor up to the root. A
// record that meets no handler on that way falls to the last resort: WARNING and above are
// written to the standard error stream as the bare message (and the trace), lower levels are
// dropped. A handler on the way counts as met even when its level filters the record.
//
// All operations are thread-safe. Configuration (levels, handlers) may change while other
// threads log; a record sees the handler list as it was when the record reached that logger.
// A thread keeps the handler lists of its last record for its next one (while no logger's
// handlers, parent or propagation changed), so a removed handler may live on until the threads
// that used it log again or end. While those lists hold one handler that can write a call
// without its record (`Handler::handle_direct`), no record is built; the written text is the same.
#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/logging/handler.hpp"
#include "runtime/logging/level.hpp"
#include "runtime/logging/record.hpp"

namespace runtime::logging {

class Logger {
public:
    explicit Logger(std::string name) : name_(std::move(name)) {}
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    const std::string& name() const noexcept { return name_; }
    bool is_enabled_for(int level) const noexcept;

    void log(int level, std::string_view msg, std::exception_ptr error = nullptr);
    // With attributes attached to the record (the runtime's `extra=`).
    void log(int level, std::string_view msg, std::exception_ptr error, const Map& extra);
    void debug(std::string_view msg, std::exception_ptr error = nullptr) { log(DEBUG, msg, error); }
    void info(std::string_view msg, std::exception_ptr error = nullptr) { log(INFO, msg, error); }
    void warning(std::string_view msg, std::exception_ptr error = nullptr) { log(WARNING, msg, error); }
    void error(std::string_view msg, std::exception_ptr error = nullptr) { log(ERROR, msg, error); }
    void critical(std::string_view msg, std::exception_ptr error = nullptr) { log(CRITICAL, msg, error); }
    // ERROR with the trace of the exception being handled.
    void exception(std::string_view msg) { log(ERROR, msg, std::current_exception()); }

    // Sends a record built elsewhere through this logger's handlers (and its ancestors').
    void handle(LogRecord& record);

    int level() const noexcept { return level_.load(std::memory_order_relaxed); }
    void set_level(int level) noexcept { level_.store(level, std::memory_order_relaxed); }
    int effective_level() const noexcept;
    bool propagate() const noexcept { return propagate_.load(std::memory_order_relaxed); }
    void set_propagate(bool on) noexcept;
    bool disabled() const noexcept { return disabled_.load(std::memory_order_relaxed); }
    void set_disabled(bool on) noexcept { disabled_.store(on, std::memory_order_relaxed); }
    Logger* parent() const noexcept { return parent_.load(std::memory_order_acquire); }

    void add_handler(std::shared_ptr<Handler> handler);      // no-op when already attached
    void remove_handler(const Handler* handler);             // detaches, does not close
    void clear_handlers();
    std::vector<std::shared_ptr<Handler>> handlers() const;  // a snapshot
    bool has_handlers() const;  // on this logger or, while propagating, an ancestor

private:
    void log_record(int level, std::string_view msg, std::exception_ptr error, const Map* extra);
    friend class Manager;
    using HandlerList = std::vector<std::shared_ptr<Handler>>;

    std::string name_;
    std::atomic<int> level_{NOTSET};
    std::atomic<bool> propagate_{true};
    std::atomic<bool> disabled_{false};
    std::atomic<Logger*> parent_{nullptr};
    // Guarded by the tree's lock: readers take it shared for a moment to copy the pointer.
    std::shared_ptr<const HandlerList> handlers_{std::make_shared<const HandlerList>()};
};

// "" or "root" is the root logger (level WARNING).
Logger& get_logger(std::string_view name = "");
// Every logger created so far except the root, in creation order.
std::vector<Logger*> all_loggers();

}  // namespace runtime::logging
