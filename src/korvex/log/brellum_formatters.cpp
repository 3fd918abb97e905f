// The task-log and screen formatters.
#include <cmath>
#include <ctime>

#include "korvex/log/brellum.hpp"
#include "runtime/error.hpp"

namespace korvex::log::brellum {

namespace logging = runtime::logging;

template <class Base>
BrellumFormatting<Base>::BrellumFormatting(std::optional<std::string> fmt, std::optional<std::string> datefmt)
    : Base(std::move(fmt), std::move(datefmt)) {
    // format() throws for a record that is not a BrellumLogRecord, so constructing a formatter
    // also installs brellum_record_factory.
    logging::set_log_record_factory(&brellum_record_factory);
}

template <class Base>
std::tm BrellumFormatting<Base>::converter(double seconds) const {
    // floor and not a plain cast, which rounds toward zero: -0.5 belongs to second -1, not to
    // second 0.
    std::time_t t = static_cast<std::time_t>(std::floor(seconds));
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return tm;
}

template <class Base>
std::string BrellumFormatting<Base>::format_time(const logging::LogRecord& record,
                                                 const std::optional<std::string>& datefmt) {
    if (!datefmt) return Base::format_time(record, datefmt);
    // Records come many per second: the text of the last second is kept per thread.
    struct Last {
        std::time_t second = -1;
        std::string datefmt;
        std::string text;
    };
    thread_local Last last;
    // Times 12.2 and 12.9 share second 12 and so one text. The format is part of the key because
    // formatters used on the same thread share `last`.
    std::time_t second = static_cast<std::time_t>(std::floor(record.created));
    if (second != last.second || *datefmt != last.datefmt) {
        std::tm tm = converter(record.created);
        char buf[256];
        // strftime returns 0 when the text and its terminator do not fit in the 256 bytes; the
        // length n then makes an empty string.
        size_t n = std::strftime(buf, sizeof buf, datefmt->c_str(), &tm);
        last = Last{second, *datefmt, std::string(buf, n)};
    }
    return last.text;
}

template <class Base>
std::string BrellumFormatting<Base>::format(logging::LogRecord& record) {
    std::string s = record.get_message();
    if (this->uses_time()) record.asctime = format_time(record, this->datefmt());
    this->append_exception_and_stack(record, s);
    record.message = std::move(s);
    auto* brellum = dynamic_cast<BrellumLogRecord*>(&record);
    if (!brellum) throw runtime::TypeError("'LogRecord' object is not iterable");
    std::string out;
    bool first = true;
    // The newline goes between lines, so three lines get two and none is added after the last.
    for (auto* line : brellum->lines()) {
        if (!first) out += '\n';
        first = false;
        out += this->format_message(*line);
    }
    return out;
}

// The template bodies live in this file, so a further Base needs its own line here to link.
template class BrellumFormatting<logging::Formatter>;
template class BrellumFormatting<colour::ColouredLogLevelFormatter>;

}  // namespace korvex::log::brellum
