#pragma once
// Formatter: turns a record into text with a %-style format and an strftime date format.
//
// Formatters hold no mutable state after construction and may be shared between handlers and
// threads; `format` writes `message`, `asctime` and `exc_text` onto the record it is given.
#include <ctime>
#include <optional>
#include <string>

#include "runtime/logging/percent_format.hpp"
#include "runtime/logging/record.hpp"

namespace runtime::logging {

class Formatter {
public:
    // No format means "%(message)s"; no date format means "%Y-%m-%d %H:%M:%S,mmm".
    explicit Formatter(std::optional<std::string> fmt = std::nullopt, std::optional<std::string> datefmt = std::nullopt);
    virtual ~Formatter() = default;

    // Appends to `out`: message, asctime (when the format names it), the substituted format,
    // then the exception text and the stack text each on lines of their own. Formatters
    // override this (and `format_message_to`); `format` and `format_message` call them.
    virtual void format_to(LogRecord& record, std::string& out);
    std::string format(LogRecord& record) {
        std::string out;
        format_to(record, out);
        return out;
    }
    // Appends the substitution of the format string alone.
    virtual void format_message_to(LogRecord& record, std::string& out);
    std::string format_message(LogRecord& record) {
        std::string out;
        format_message_to(record, out);
        return out;
    }
    // The record's time in `datefmt` (no value: "%Y-%m-%d %H:%M:%S,mmm").
    std::string format_time(const LogRecord& record, const std::optional<std::string>& datefmt);
    virtual std::string format_exception(std::exception_ptr error);
    virtual std::string format_stack(const std::string& stack_info) { return stack_info; }
    // Broken-down time of `seconds`: local time. Overrides must depend on the whole second
    // only (times are formatted once per second and class, then reused).
    virtual std::tm converter(double seconds) const;

    bool uses_time() const { return uses_time_; }
    const std::string& fmt() const { return style_.text(); }
    const std::optional<std::string>& datefmt() const { return datefmt_; }

protected:
    // strftime of `tm` with `datefmt` (any length).
    static std::string strftime_text(const std::tm& tm, const std::string& datefmt);
    // strftime of converter(created) with `datefmt`, cached per second and thread; valid until
    // the thread's next call.
    const std::string& second_text(double created, const std::string& datefmt);
    // Sets `record.asctime` as `format_time` with the formatter's date format writes it.
    void set_asctime(LogRecord& record);
    // Appends the text of `format_time`.
    void append_time(std::string& out, double created, const std::optional<std::string>& datefmt);
    // Adds exception and stack text to the text `s` holds from `start` on, as `format_to` does.
    void append_exception_and_stack(LogRecord& record, std::string& s, size_t start = 0);

private:
    PercentFormat style_;
    std::optional<std::string> datefmt_;
    bool uses_time_;
};

}  // namespace runtime::logging
