#pragma once
// LogRecord: one logging event. Fixed fields as the runtime's record has them, plus an
// attribute bag for anything a caller or a formatter attaches (`colour`, `coloured_message`).
//
// A record belongs to the thread that logged it: the handlers of its logger format it one after
// another in that thread, so records take no lock. The factory that builds records is
// process-wide and replaceable (a package may install a derived record type).
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/value/value.hpp"

namespace runtime::logging {

// What a logger hands to the record factory.
struct RecordArgs {
    std::string_view name;
    int level = 0;
    std::string_view pathname;
    int lineno = 0;
    std::string_view msg;
    std::exception_ptr exc_info;
    std::string_view func;
    std::string_view sinfo;
    const Map* extra = nullptr;  // attributes to attach, as the runtime's `extra=`
};

class LogRecord {
public:
    explicit LogRecord(const RecordArgs& args);
    LogRecord(const LogRecord&) = default;
    LogRecord& operator=(const LogRecord&) = delete;
    virtual ~LogRecord() = default;

    std::string name;
    std::string msg;
    int levelno = 0;
    std::string levelname;
    std::string pathname;
    int lineno = 0;
    std::string funcName;
    double created = 0;  // seconds since the epoch
    long process = 0;
    std::string processName;
    uint64_t thread = 0;
    std::string threadName;
    std::exception_ptr exc_info;
    std::string exc_text;
    std::string stack_info;
    // Set by formatters.
    std::string message;
    std::string asctime;
    Map attributes;

    // The message with its arguments substituted; log calls pass finished texts.
    virtual std::string get_message() const { return msg; }

    // An attribute by name: fixed fields first, then the bag. No value when absent.
    virtual std::optional<Value> attribute(std::string_view key) const;
    // Appends the text form of an attribute; false when absent. The formatters' fast path.
    virtual bool append_attribute(std::string_view key, std::string& out) const;
    bool has_attribute(std::string_view key) const { return attribute(key).has_value(); }
    // Writes the bag (fixed fields are assigned directly).
    void set_attribute(std::string_view key, Value value) { attributes.set(key, std::move(value)); }
};

using LogRecordPtr = std::unique_ptr<LogRecord>;
using RecordFactory = LogRecordPtr (*)(const RecordArgs&);

LogRecordPtr default_record_factory(const RecordArgs& args);
// Process-wide; safe to call from any thread.
void set_log_record_factory(RecordFactory factory);
RecordFactory get_log_record_factory();

// Identity of the calling process and thread as records carry it. Cached: the pid is refreshed
// after fork, a thread's id and name on its first record.
long current_pid();
uint64_t current_thread_id();
const std::string& current_thread_name();
// Names the calling thread for its records (the main thread is "MainThread").
void set_current_thread_name(std::string name);
const std::string& current_process_name();

// Test seam: fixed values for the fields records read from the clock and the process.
// Not thread-safe; set before logging, reset after.
struct RecordIdentity {
    std::optional<double> created;
    std::optional<long> process;
    std::optional<std::string> processName;
};
void set_record_identity_override(std::optional<RecordIdentity> identity);

}  // namespace runtime::logging
