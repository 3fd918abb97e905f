#pragma once
// LogRecord: one logging event. Fixed fields as the runtime's record has them, plus an
// attribute bag for anything a caller or a formatter attaches (`colour`, `coloured_message`).
//
// A record belongs to the thread that logged it: the handlers of its logger format it one after
// another in that thread, so records take no lock. The factory that builds records is
// process-wide and replaceable (a package may install a derived record type).
//
// A logger keeps the record of a finished call for the next call of the same thread and has it
// `rebuild` itself in place, so its texts keep their room and a record costs no allocation.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>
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

class LogRecord;
using LogRecordPtr = std::unique_ptr<LogRecord>;
using RecordFactory = LogRecordPtr (*)(const RecordArgs&);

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

    // Sets `out` to the message with its arguments substituted; log calls pass finished texts.
    virtual void get_message_to(std::string& out) const;
    std::string get_message() const {
        std::string out;
        get_message_to(out);
        return out;
    }

    // Makes this record equal to what `factory(args)` builds, keeping the room its texts took,
    // and returns true; or returns false, changing nothing, when this record's own type is not
    // the one `factory` builds (a derived type rebuilds only by its own override).
    virtual bool rebuild(RecordFactory factory, const RecordArgs& args);
    // Bytes of room the record's texts hold beyond a fresh record's (a logger keeps no record
    // that holds much).
    virtual size_t kept_room() const;

    // An attribute by name: fixed fields first, then the bag. No value when absent.
    virtual std::optional<Value> attribute(std::string_view key) const;
    // Appends the text form of an attribute; false when absent. The formatters' fast path.
    virtual bool append_attribute(std::string_view key, std::string& out) const;
    bool has_attribute(std::string_view key) const { return attribute(key).has_value(); }
    // Writes the bag (fixed fields are assigned directly).
    void set_attribute(std::string_view key, Value value) { attributes.set(key, std::move(value)); }

protected:
    // The fields as the constructor sets them from `args`, assigned in place.
    void assign(const RecordArgs& args);
};

// Whether `n` bytes at `a` and `b` are equal; texts up to 32 bytes (the usual field: names,
// times) are compared in overlapping loads, without a library call.
[[gnu::always_inline]] inline bool same_bytes(const char* a, const char* b, size_t n) noexcept {
    auto load8 = [](const char* p) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        return v;
    };
    auto load4 = [](const char* p) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    };
    if (n >= 8 && n <= 16) return load8(a) == load8(b) && load8(a + n - 8) == load8(b + n - 8);
    if (n > 16 && n <= 32)
        return ((load8(a) ^ load8(b)) | (load8(a + 8) ^ load8(b + 8)) | (load8(a + n - 16) ^ load8(b + n - 16)) |
                (load8(a + n - 8) ^ load8(b + n - 8))) == 0;
    if (n >= 4 && n < 8) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
    if (n < 4) {
        for (size_t i = 0; i < n; ++i)
            if (a[i] != b[i]) return false;
        return true;
    }
    return std::memcmp(a, b, n) == 0;
}
[[gnu::always_inline]] inline bool same_text(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && same_bytes(a.data(), b.data(), a.size());
}
// Copies `n` bytes from `from` to `to` (not overlapping); up to 32 bytes in overlapping moves,
// without a library call (a line is assembled from a dozen short pieces).
[[gnu::always_inline]] inline void copy_bytes(char* to, const char* from, size_t n) noexcept {
    auto move8 = [](char* t, const char* f) {
        uint64_t v;
        std::memcpy(&v, f, 8);
        std::memcpy(t, &v, 8);
    };
    if (n >= 8 && n <= 16) {
        move8(to, from);
        move8(to + n - 8, from + n - 8);
    } else if (n > 16 && n <= 32) {
        move8(to, from);
        move8(to + 8, from + 8);
        move8(to + n - 16, from + n - 16);
        move8(to + n - 8, from + n - 8);
    } else if (n >= 4 && n < 8) {
        uint32_t head, tail;
        std::memcpy(&head, from, 4);
        std::memcpy(&tail, from + n - 4, 4);
        std::memcpy(to, &head, 4);
        std::memcpy(to + n - 4, &tail, 4);
    } else if (n < 4) {
        for (size_t i = 0; i < n; ++i) to[i] = from[i];
    } else {
        std::memcpy(to, from, n);
    }
}
// Sets a text field of a record being rebuilt. A thread's records repeat most of their texts
// (logger, level, process and thread names): a field that holds the text already is left alone,
// which costs a comparison instead of a general replace.
[[gnu::always_inline]] inline void assign_field(std::string& field, std::string_view text) {
    if (!same_text(field, text)) field.assign(text);
}

inline void LogRecord::get_message_to(std::string& out) const { assign_field(out, msg); }

LogRecordPtr default_record_factory(const RecordArgs& args);
// Process-wide; safe to call from any thread.
void set_log_record_factory(RecordFactory factory);
RecordFactory get_log_record_factory();

// Identity of the calling process and thread as records carry it. Cached: the pid is refreshed
// after fork, a thread's id and name on its first record.
long current_pid();
uint64_t current_thread_id();
// The thread's own text, at one place for the thread's life (a new name is written there).
const std::string& current_thread_name();
// Names the calling thread for its records (the main thread is "MainThread").
void set_current_thread_name(std::string name);
const std::string& current_process_name();

// Changes whenever something a thread may have kept, made from the logging configuration, goes
// stale: the logger tree or a handler list, the record factory or the identity override, a
// handler's formatter, a thread's name, the process (in a forked child). Kept work made at one
// value stays good while the value stays.
namespace detail {
extern std::atomic<uint64_t> configuration_generation;
}
inline uint64_t configuration_generation() noexcept { return detail::configuration_generation.load(std::memory_order_acquire); }
// Called after such a change is made.
inline void configuration_changed() noexcept { detail::configuration_generation.fetch_add(1, std::memory_order_release); }

// Test seam: fixed values for the fields records read from the clock and the process.
// Not thread-safe; set before logging, reset after.
struct RecordIdentity {
    std::optional<double> created;
    std::optional<long> process;
    std::optional<std::string> processName;
};
void set_record_identity_override(std::optional<RecordIdentity> identity);
// Whether such fixed values are set (a record then takes them instead of the clock's and the process's).
bool record_identity_overridden() noexcept;
// The clock a record's `created` reads: seconds since the epoch.
double record_clock() noexcept;
// A reading of that clock as `created` holds it.
inline double clock_seconds(const timespec& reading) noexcept {
    return static_cast<double>(reading.tv_sec) + static_cast<double>(reading.tv_nsec) / 1e9;
}

}  // namespace runtime::logging
