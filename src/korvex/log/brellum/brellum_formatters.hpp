#pragma once
// The line formats of task logs and the screen. Part of brellum.hpp; include that.
#include <optional>
#include <string>

#include "korvex/log/colour.hpp"
#include "runtime/logging/formatter.hpp"

namespace korvex::log::brellum {

inline constexpr const char* TIMESTAMP_FORMAT = "%Y-%m-%dT%H:%M:%S";
inline constexpr const char* SCREEN_MESSAGE_FORMAT =
    "%(asctime)s: %%%(brellum_appname)s-%(brellum_msgname)s: %(message)s";
inline constexpr const char* COLOURED_SCREEN_MESSAGE_FORMAT =
    "%(asctime)s: %%%(brellum_appname)s-%(brellum_msgname)s: %(coloured_message)s";
inline constexpr const char* TASKLOG_MESSAGE_FORMAT =
    "%(seqnum)s: %(hostname)s: %(asctime)s: %%%(brellum_appname)s-%(brellum_sev)s-%(brellum_msgname)s: "
    "%(tags)s%(message)s";
inline constexpr const char* COLOURED_TASKLOG_MESSAGE_FORMAT =
    "%(seqnum)s: %(hostname)s: %(asctime)s: %%%(brellum_appname)s-%(brellum_sev)s-%(brellum_msgname)s: "
    "%(tags)s%(coloured_message)s";

// The shared behaviour of the task-log formatters over any formatter base: building one
// installs BrellumLogRecord as the process's record factory; `format_to` writes one line per
// part of the record, joined by LF, without a final LF. A record of another type raises TypeError.
template <class Base>
class BrellumFormatting : public Base {
public:
    explicit BrellumFormatting(std::optional<std::string> fmt = std::nullopt,
                               std::optional<std::string> datefmt = std::nullopt);
    void format_to(runtime::logging::LogRecord& record, std::string& out) override;
    // Local calendar time of `seconds`.
    std::tm converter(double seconds) const override;
};

using BrellumLogFormatter = BrellumFormatting<runtime::logging::Formatter>;

class ScreenFormatter : public BrellumLogFormatter {
public:
    ScreenFormatter() : BrellumLogFormatter(SCREEN_MESSAGE_FORMAT, TIMESTAMP_FORMAT) {}

protected:
    ScreenFormatter(const char* fmt) : BrellumLogFormatter(fmt, TIMESTAMP_FORMAT) {}
};

class TaskLogFormatter : public ScreenFormatter {
public:
    TaskLogFormatter() : ScreenFormatter(TASKLOG_MESSAGE_FORMAT) {}
    // A thread's kept line names the formatter that made it; one made at this address later
    // must not pass for this one.
    ~TaskLogFormatter() override { runtime::logging::configuration_changed(); }
    // Task-log records' lines are written field by field, as the format would substitute them.
    void format_message_to(runtime::logging::LogRecord& record, std::string& out) override;
    // Points `line` at the line `format_to` would append for the record the factory would build
    // from `args`, followed by `terminator`, without building the record, and returns true; the
    // text is the calling thread's until its next call. Or returns false, drawing no number,
    // when that record needs more than one line can carry (an error or stack text, attached
    // values, a line boundary in the message, a level without a standard name, another record
    // factory, test seams in place).
    bool format_direct(const runtime::logging::RecordArgs& args, std::string_view terminator, std::string_view& line);

private:
    // format_direct when the thread's kept line cannot take the record as it is.
    bool format_direct_afresh(const runtime::logging::RecordArgs& args, std::string_view terminator, std::string_view& line);
};

// Colour first: its format_message sets `coloured_message` for every line.
class ColouredScreenFormatter : public BrellumFormatting<colour::ColouredLogLevelFormatter> {
public:
    ColouredScreenFormatter() : BrellumFormatting(COLOURED_SCREEN_MESSAGE_FORMAT, TIMESTAMP_FORMAT) {}
};

class ColouredTaskLogFormatter : public BrellumFormatting<colour::ColouredLogLevelFormatter> {
public:
    ColouredTaskLogFormatter() : BrellumFormatting(COLOURED_TASKLOG_MESSAGE_FORMAT, TIMESTAMP_FORMAT) {}
};

extern template class BrellumFormatting<runtime::logging::Formatter>;
extern template class BrellumFormatting<colour::ColouredLogLevelFormatter>;

}  // namespace korvex::log::brellum
