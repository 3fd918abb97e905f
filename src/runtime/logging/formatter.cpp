#include "runtime/logging/formatter.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <new>
#include <typeinfo>

#include "runtime/error.hpp"
#include "runtime/logging/fork_locks.hpp"

namespace runtime::logging {

namespace {

const std::string kDefaultDateFormat = "%Y-%m-%d %H:%M:%S";

// localtime_r takes the C library's time-zone lock, which fork does not reset: a thread
// converting a time while another forks would leave it taken in the child. Formatting runs
// outside handler locks, so the conversion has a fork lock of its own.
std::mutex& time_conversion_mutex() {
    static std::mutex* m = [] {
        auto* created = new std::mutex;
        register_fork_lock(kTimeConversionLock, {[] { time_conversion_mutex().lock(); },
                                                 [] { time_conversion_mutex().unlock(); },
                                                 [] { new (&time_conversion_mutex()) std::mutex(); }});
        return created;
    }();
    return *m;
}

}  // namespace

Formatter::Formatter(std::optional<std::string> fmt, std::optional<std::string> datefmt)
    : style_(fmt ? *fmt : std::string("%(message)s")),
      datefmt_(std::move(datefmt)),
      uses_time_(style_.uses_field("asctime")) {
    time_conversion_mutex();  // built before any thread formats
}

void Formatter::format_to(LogRecord& record, std::string& out) {
    const size_t start = out.size();
    record.get_message_to(record.message);
    if (uses_time()) set_asctime(record);
    format_message_to(record, out);
    append_exception_and_stack(record, out, start);
}

void Formatter::append_exception_and_stack(LogRecord& record, std::string& s, size_t start) {
    if (record.exc_info && record.exc_text.empty()) record.exc_text = format_exception(record.exc_info);
    if (!record.exc_text.empty()) {
        if (s.size() == start || s.back() != '\n') s += '\n';
        s += record.exc_text;
    }
    if (!record.stack_info.empty()) {
        if (s.size() == start || s.back() != '\n') s += '\n';
        s += format_stack(record.stack_info);
    }
}

void Formatter::format_message_to(LogRecord& record, std::string& out) {
    out.reserve(out.size() + style_.text().size() + record.message.size() + 64);
    style_.apply(record, out);
}

std::tm Formatter::converter(double seconds) const {
    std::time_t t = static_cast<std::time_t>(std::floor(seconds));
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return tm;
}

std::string Formatter::strftime_text(const std::tm& tm, const std::string& datefmt) {
    if (datefmt.empty()) return {};
    std::string out(64 + datefmt.size() * 4, '\0');
    for (;;) {
        size_t n = std::strftime(out.data(), out.size(), datefmt.c_str(), &tm);
        if (n > 0 || out.size() > 4096 + datefmt.size() * 64) {
            out.resize(n);
            return out;
        }
        out.resize(out.size() * 2);
    }
}

namespace {
// floor() without the library call; a record's time is far inside time_t's range.
std::time_t whole_second(double seconds) {
    auto whole = static_cast<std::time_t>(seconds);
    return static_cast<double>(whole) > seconds ? whole - 1 : whole;
}
}  // namespace

const std::string& Formatter::second_text(double created, const std::string& datefmt) {
    // Records come many per second and every handler formats the time: the text of a second
    // is kept per thread, for each formatter class (converters differ by class) and format.
    struct Entry {
        const std::type_info* converter = nullptr;
        std::time_t second = 0;
        std::string datefmt;
        std::string text;
    };
    thread_local std::array<Entry, 4> cache;
    thread_local size_t next = 0;
    thread_local const Entry* last = nullptr;  // the entry of the thread's last call, tried first
    const std::time_t second = whole_second(created);
    const std::type_info* converter_type = &typeid(*this);
    auto holds = [&](const Entry& e) {
        return e.second == second && e.converter == converter_type && same_text(e.datefmt, datefmt);
    };
    if (last && holds(*last)) return last->text;
    for (const auto& e : cache)
        if (holds(e)) {
            last = &e;
            return e.text;
        }
    std::string text;
    {
        std::lock_guard lock(time_conversion_mutex());
        text = strftime_text(converter(created), datefmt);
    }
    Entry& e = cache[next++ % cache.size()];
    e.converter = converter_type;
    e.second = second;
    e.datefmt = datefmt;
    e.text = std::move(text);
    last = &e;
    return e.text;
}

namespace {
void append_msecs(std::string& s, double created) {
    double whole = static_cast<double>(whole_second(created));
    int msecs = static_cast<int>((created - whole) * 1000);
    const char digits[4] = {',', static_cast<char>('0' + msecs / 100 % 10), static_cast<char>('0' + msecs / 10 % 10),
                            static_cast<char>('0' + msecs % 10)};
    s.append(digits, 4);
}
}  // namespace

void Formatter::append_time(std::string& out, double created, const std::optional<std::string>& datefmt) {
    if (datefmt) {
        out += second_text(created, *datefmt);
        return;
    }
    out += second_text(created, kDefaultDateFormat);
    append_msecs(out, created);
}

std::string Formatter::format_time(const LogRecord& record, const std::optional<std::string>& datefmt) {
    std::string s;
    s.reserve(24);
    append_time(s, record.created, datefmt);
    return s;
}

void Formatter::set_asctime(LogRecord& record) {
    // A thread's records mostly fall in the second of its last one: the text is there already.
    if (datefmt_) return assign_field(record.asctime, second_text(record.created, *datefmt_));
    record.asctime.clear();
    append_time(record.asctime, record.created, datefmt_);
}

std::string Formatter::format_exception(std::exception_ptr error) {
    std::string text = format_trace(error);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

}  // namespace runtime::logging
