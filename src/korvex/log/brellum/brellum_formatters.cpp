// The task-log and screen formatters.
#include <cmath>
#include <ctime>
#include <typeinfo>

#include "korvex/log/brellum/brellum.hpp"
#include "runtime/error.hpp"
#include "runtime/text/format.hpp"

namespace korvex::log::brellum {

namespace logging = runtime::logging;

template <class Base>
BrellumFormatting<Base>::BrellumFormatting(std::optional<std::string> fmt, std::optional<std::string> datefmt)
    : Base(std::move(fmt), std::move(datefmt)) {
    prepare_record_state();
    logging::set_log_record_factory(&brellum_record_factory);
}

template <class Base>
std::tm BrellumFormatting<Base>::converter(double seconds) const {
    std::time_t t = static_cast<std::time_t>(std::floor(seconds));
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return tm;
}

template <class Base>
void BrellumFormatting<Base>::format_to(logging::LogRecord& record, std::string& out) {
    // The exact type first: a dynamic_cast through the record's two bases costs more than the
    // rest of a short record's fields.
    BrellumLogRecord* brellum = typeid(record) == typeid(BrellumLogRecord) ? static_cast<BrellumLogRecord*>(&record)
                                                                            : dynamic_cast<BrellumLogRecord*>(&record);
    record.get_message_to(record.message);
    if (this->uses_time()) this->set_asctime(record);
    this->append_exception_and_stack(record, record.message);
    if (!brellum) throw runtime::TypeError("'LogRecord' object is not iterable");
    if (brellum->is_single_line()) return this->format_message_to(record, out);
    bool first = true;
    for (auto* line : brellum->lines()) {
        if (!first) out += '\n';
        first = false;
        this->format_message_to(*line, out);
    }
}

namespace {
void append_tasklog_line(const logging::LogRecord& record, const BrellumFields& fields, std::string& out) {
    out.reserve(out.size() + 64 + fields.hostname.size() + record.asctime.size() + fields.brellum_appname.size() +
                fields.brellum_msgname.size() + record.message.size() + 96);
    runtime::text::append_int(out, fields.seqnum);
    out += ": ";
    out += fields.hostname;
    out += ": ";
    out += record.asctime;
    out += ": %";
    out += fields.brellum_appname;
    out += '-';
    if (fields.brellum_sev >= 0 && fields.brellum_sev <= 9) out += static_cast<char>('0' + fields.brellum_sev);
    else runtime::text::append_int(out, fields.brellum_sev);
    out += '-';
    out += fields.brellum_msgname;
    out += ": ";
    fields.tags.append_text(out);
    out += record.message;
}
}  // namespace

void TaskLogFormatter::format_message_to(logging::LogRecord& record, std::string& out) {
    // Only the exact record types: a derived record may answer its fields otherwise.
    const std::type_info& type = typeid(record);
    if (type == typeid(BrellumLogRecord)) return append_tasklog_line(record, static_cast<BrellumLogRecord&>(record), out);
    if (type == typeid(BrellumLogRecordPart))
        return append_tasklog_line(record, static_cast<BrellumLogRecordPart&>(record), out);
    ScreenFormatter::format_message_to(record, out);
}

template class BrellumFormatting<logging::Formatter>;
template class BrellumFormatting<colour::ColouredLogLevelFormatter>;

}  // namespace korvex::log::brellum
