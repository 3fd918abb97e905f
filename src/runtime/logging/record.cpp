/*
 * Fills log records with the fields of one event and finds those fields by name for the
 * formatters. The constructor and rebuild both go through assign, which takes the pid from a
 * process-wide cache and the thread's id and name from a per-thread one. After a fork the child's
 * handler replaces the cached pid, and the mismatch makes the thread cache refill on its next use.
 * Setters that change what records carry also advance the configuration generation, after making
 * their change, so that work kept by threads is seen to be stale.
 */
#include "runtime/logging/record.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <typeinfo>

#include "runtime/logging/level.hpp"
#include "runtime/logging/percent_format.hpp"
#include "runtime/text/format.hpp"

namespace runtime::logging {

// Constant initialisation makes the counter usable from initialisers of other source files,
// whatever order they run in.
constinit std::atomic<uint64_t> detail::configuration_generation{0};

namespace {

// 0 means not read yet; current_pid fills it on demand.
std::atomic<long> cached_pid{0};
std::atomic<RecordFactory> factory{&default_record_factory};
std::optional<RecordIdentity> identity_override;

struct ThreadIdentity {
    long pid = 0;  // the process the cache was filled in; a forked child refills it
    uint64_t id = 0;
    std::string name;
};
thread_local ThreadIdentity this_thread;

// The child's pid, and with it its threads' ids, differ from what was kept in the parent.
void refresh_pid_after_fork() {
    cached_pid.store(::getpid(), std::memory_order_relaxed);
    configuration_changed();
}

// The cache starts with pid 0, so a thread's first call fills it, and so does the first call in a
// forked child.
ThreadIdentity& thread_identity() {
    long pid = current_pid();
    if (this_thread.pid != pid) {
        this_thread.pid = pid;
        this_thread.id = static_cast<uint64_t>(::syscall(SYS_gettid));
        // On Linux the main thread's id equals the pid. A thread that forks becomes the child's
        // main thread, so there it takes this name whatever it was called before.
        if (static_cast<long>(this_thread.id) == pid) {
            this_thread.name = "MainThread";
        } else if (this_thread.name.empty()) {
            char buf[32] = {};
            if (::pthread_getname_np(::pthread_self(), buf, sizeof buf) == 0 && buf[0])
                this_thread.name = buf;
            else
                this_thread.name = "Thread-" + std::to_string(this_thread.id);
        }
    }
    return this_thread;
}

}  // namespace

// Registered while the program starts, before any thread: registered lazily, a thread's first
// record could hold the static's guard while waiting for the C library's fork lock, and a child
// forked then would wait on that guard for ever.
[[maybe_unused]] const int pid_refresh_registered = ::pthread_atfork(nullptr, nullptr, &refresh_pid_after_fork);
const std::string main_process_name = "MainProcess";

// Threads that find 0 together store the same pid, so relaxed order is enough.
long current_pid() {
    long pid = cached_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = ::getpid();
        cached_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

uint64_t current_thread_id() { return thread_identity().id; }
const std::string& current_thread_name() { return thread_identity().name; }
void set_current_thread_name(std::string name) {
    // Going through thread_identity fills the cache first; otherwise a later first fill could
    // replace the new name with "MainThread".
    thread_identity().name = std::move(name);
    configuration_changed();
}

const std::string& current_process_name() { return main_process_name; }

void set_record_identity_override(std::optional<RecordIdentity> identity) {
    identity_override = std::move(identity);
    configuration_changed();
}
bool record_identity_overridden() noexcept { return identity_override.has_value(); }

double record_clock() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return clock_seconds(ts);
}

LogRecord::LogRecord(const RecordArgs& args) { assign(args); }

// A rebuilt record still holds the previous event, so each field must be set or cleared here, or
// old data would show up in the new one.
void LogRecord::assign(const RecordArgs& args) {
    assign_field(name, args.name);
    assign_field(msg, args.msg);  // a call site logs the same text again and again
    levelno = args.level;
    // Levels without a standard name go through get_level_name.
    if (auto standard = standard_level_name(args.level); !standard.empty()) assign_field(levelname, standard);
    else levelname = get_level_name(args.level);
    assign_field(pathname, args.pathname);
    lineno = args.lineno;
    assign_field(funcName, args.func);
    created = record_clock();
    process = current_pid();
    assign_field(processName, current_process_name());
    const auto& t = thread_identity();
    thread = t.id;
    assign_field(threadName, t.name);
    if (exc_info || args.exc_info) exc_info = args.exc_info;  // copying even a null one is a library call
    // This text, like message and asctime below, belongs to the last event; clearing drops it but
    // keeps the string's room.
    exc_text.clear();
    assign_field(stack_info, args.sinfo);
    message.clear();
    asctime.clear();
    if (!attributes.empty()) attributes.clear();
    // Comes after the clock and process reads so that fixed values win; a value left unset keeps
    // the real reading.
    if (identity_override) {
        if (identity_override->created) created = *identity_override->created;
        if (identity_override->process) process = *identity_override->process;
        if (identity_override->processName) processName = *identity_override->processName;
    }
    // Extras go to the bag only: a key such as "name" leaves the fixed field alone, and attribute
    // finds the field first.
    if (args.extra)
        for (const auto& [key, value] : *args.extra) attributes.set(key, value);
}

bool LogRecord::rebuild(RecordFactory factory, const RecordArgs& args) {
    // The exact type is compared because a derived record that inherits this method would have
    // only its base fields reset. Another factory may build something else, so it is refused too.
    if (factory != &default_record_factory || typeid(*this) != typeid(LogRecord)) return false;
    assign(args);
    return true;
}

// Counts a flat 64 bytes for each attribute instead of measuring its value.
size_t LogRecord::kept_room() const {
    return name.capacity() + msg.capacity() + message.capacity() + asctime.capacity() + exc_text.capacity() +
           stack_info.capacity() + pathname.capacity() + funcName.capacity() + attributes.size() * 64;
}

std::optional<Value> LogRecord::attribute(std::string_view key) const {
    if (key == "name") return Value(name);
    if (key == "msg") return Value(msg);
    if (key == "message") return Value(message);
    if (key == "levelname") return Value(levelname);
    if (key == "levelno") return Value(levelno);
    if (key == "asctime") return Value(asctime);
    if (key == "pathname") return Value(pathname);
    if (key == "filename") {
        // "/srv/app/main.cpp" gives "main.cpp"; a path without a slash is returned whole.
        auto slash = pathname.rfind('/');
        return Value(slash == std::string::npos ? pathname : pathname.substr(slash + 1));
    }
    if (key == "lineno") return Value(lineno);
    if (key == "funcName") return Value(funcName);
    if (key == "created") return Value(created);
    if (key == "msecs") {
        // The fraction of the second in whole milliseconds, cut and not rounded: 12.75 gives 750,
        // and 12.9996 gives 999, so the result stays below 1000.
        double whole = static_cast<double>(static_cast<int64_t>(created));
        return Value(static_cast<double>(static_cast<int64_t>((created - whole) * 1000)));
    }
    if (key == "process") return Value(static_cast<long long>(process));
    if (key == "processName") return Value(processName);
    if (key == "thread") return Value(static_cast<long long>(thread));
    if (key == "threadName") return Value(threadName);
    // Empty text yields a null value, not an absent one, so a format naming this field prints
    // "None" instead of raising an error.
    if (key == "exc_text") return exc_text.empty() ? Value() : Value(exc_text);
    if (key == "stack_info") return stack_info.empty() ? Value() : Value(stack_info);
    if (const Value* v = attributes.find(key)) return *v;
    return std::nullopt;
}

// Switching on the key's length leaves at most four comparisons. A key that matches no case, such
// as a seven-letter one from the bag, breaks out to the general lookup below.
bool LogRecord::append_attribute(std::string_view key, std::string& out) const {
    // The fields line formats name most often, without building a Value.
    switch (key.size()) {
        case 7:
            if (key == "message") out += message;
            else if (key == "asctime") out += asctime;
            else if (key == "levelno") runtime::text::append_int(out, levelno);
            else if (key == "process") runtime::text::append_int(out, process);
            else break;
            return true;
        case 4:
            if (key != "name") break;
            out += name;
            return true;
        case 9:
            if (key != "levelname") break;
            out += levelname;
            return true;
        default: break;
    }
    auto v = attribute(key);
    // Nothing has been appended at this point; PercentFormat turns the false into a ValueError
    // naming the field.
    if (!v) return false;
    out += value_text(*v);
    return true;
}

LogRecordPtr default_record_factory(const RecordArgs& args) { return std::make_unique<LogRecord>(args); }
void set_log_record_factory(RecordFactory f) {
    // Null restores the default factory, so the stored pointer can be called without a check.
    factory.store(f ? f : &default_record_factory);
    configuration_changed();
}
RecordFactory get_log_record_factory() { return factory.load(); }

}  // namespace runtime::logging
