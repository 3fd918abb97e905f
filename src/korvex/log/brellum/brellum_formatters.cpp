// The task-log and screen formatters.
#include <charconv>
#include <cmath>
#include <cstring>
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
// The line is written into room made once, sized for the longest numbers and cut to the
// numbers' length at the end: a record's every field passes here.
void append_tasklog_line(const logging::LogRecord& record, const BrellumFields& fields, std::string& out) {
    std::string_view tags = fields.tags.process_only_text();
    const bool process_only = !tags.empty();  // closed by ": " here; `append_text` closes its own
    std::string other_tags;
    if (!process_only) {
        fields.tags.append_text(other_tags);
        tags = other_tags;
    }
    constexpr size_t kNumberRoom = 24;  // an int64_t's text and more
    const size_t room = kNumberRoom + 2 + fields.hostname.size() + 2 + record.asctime.size() + 3 +
                        fields.brellum_appname.size() + 1 + kNumberRoom + 1 + fields.brellum_msgname.size() + 2 +
                        tags.size() + 2 + record.message.size();
    const size_t start = out.size();
    out.resize(start + room);
    char* at = out.data() + start;
    auto put = [&at](const char* data, size_t n) {
        logging::copy_bytes(at, data, n);
        at += n;
    };
    at = std::to_chars(at, at + kNumberRoom, fields.seqnum).ptr;
    put(": ", 2);
    put(fields.hostname.data(), fields.hostname.size());
    put(": ", 2);
    put(record.asctime.data(), record.asctime.size());
    put(": %", 3);
    put(fields.brellum_appname.data(), fields.brellum_appname.size());
    *at++ = '-';
    if (fields.brellum_sev >= 0 && fields.brellum_sev <= 9) *at++ = static_cast<char>('0' + fields.brellum_sev);
    else at = std::to_chars(at, at + kNumberRoom, fields.brellum_sev).ptr;
    *at++ = '-';
    put(fields.brellum_msgname.data(), fields.brellum_msgname.size());
    put(": ", 2);
    put(tags.data(), tags.size());
    if (process_only) put(": ", 2);
    put(record.message.data(), record.message.size());
    out.resize(static_cast<size_t>(at - out.data()));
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
