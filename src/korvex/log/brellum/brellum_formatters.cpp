// The task-log and screen formatters.
#include <cmath>
#include <ctime>

#include "korvex/log/brellum/brellum.hpp"
#include "runtime/error.hpp"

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
std::string BrellumFormatting<Base>::format(logging::LogRecord& record) {
    std::string s = record.get_message();
    if (this->uses_time()) record.asctime = this->format_time(record, this->datefmt());
    this->append_exception_and_stack(record, s);
    record.message = std::move(s);
    auto* brellum = dynamic_cast<BrellumLogRecord*>(&record);
    if (!brellum) throw runtime::TypeError("'LogRecord' object is not iterable");
    if (brellum->is_single_line()) return this->format_message(record);
    std::string out;
    bool first = true;
    for (auto* line : brellum->lines()) {
        if (!first) out += '\n';
        first = false;
        out += this->format_message(*line);
    }
    return out;
}

template class BrellumFormatting<logging::Formatter>;
template class BrellumFormatting<colour::ColouredLogLevelFormatter>;

}  // namespace korvex::log::brellum
