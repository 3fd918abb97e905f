// LogSection: construction, record access and the byte and line reads of a section window.
#include <functional>

#include "korvex/log/commands/archive/archive_base.hpp"
#include "korvex/log/commands/parser/core/results_core.hpp"
#include "korvex/log/commands/parser/core/section_support.hpp"
#include "runtime/error.hpp"
#include "runtime/text/format.hpp"

namespace korvex::log::commands::parser {

using runtime::Value;
using runtime::aio::Task;

namespace {

int64_t window_number(const Value& v) { return v.is_int() ? v.as_int() : runtime::to_int(v); }

struct Window {
    int64_t start = 0;
    // The defaults hold only when the key is absent; a key that is present is converted whatever
    // its value.
    int64_t size = -1;
    // Points into the record's own text, so it must be used before the record changes or goes
    // away.
    const std::string* log_file = nullptr;  // null when the record has none
};

Window window_of(const Value& data) {
    if (!data.is_map())
        throw runtime::TypeError(
            runtime::text::format("section record must be a mapping, not '{}'", runtime::type_name(data)));
    Window window;
    const Value* start = data.find("log_start");
    const Value* size = data.find("log_size");
    if (start) window.start = window_number(*start);
    if (size) window.size = window_number(*size);
    const Value* log_file = data.find("log_file");
    // A null or empty `log_file` counts as no log, while any other value that is not a text is an
    // error.
    if (log_file && runtime::truthy(*log_file)) {
        if (!log_file->is_text())
            throw runtime::TypeError(runtime::text::format("log_file must be a text, not '{}'", runtime::type_name(*log_file)));
        window.log_file = &log_file->as_text();
    }
    return window;
}

void add_viewer_url(Value& data, const std::string& result_id) {
    // The base address is joined as it stands, so it has to end in a slash. The record needs its
    // `id` by now: without one the link stops after "section/".
    if (!ADVERTISED_URL.empty() && !result_id.empty()) {
        data["light_logviewer_url"] = runtime::text::format("{}results/{}/run-results/section/{}", ADVERTISED_URL,
                                                            result_id, data.get("id", ""));
    }
}

}  // namespace

LogSection::LogSection(ArchiveBase& archive_, Value section, Value host_, std::string result_id, LogPaths* paths)
    : data(std::move(section)), archive(&archive_) {
    // Reads the member, because `section` was moved from in the initialiser.
    const Window window = window_of(data);
    log_start = window.start;
    log_size = window.size;
    // Where the log file lands is checked when it is read (readable_logfile): the archive may
    // not be extracted yet.
    if (window.log_file)
        logfile = paths ? paths->join(*archive, *window.log_file) : (archive->dir / *window.log_file).string();
    host = std::move(host_);
    // Comes after the log path is built, since adding a key to the record could invalidate
    // `window.log_file`. The map is shared, so the link also appears in the parser's `results`.
    add_viewer_url(data, result_id);
}

void LogSection::prepare_record(Value& section, const std::string& result_id) {
    // Called for its errors alone: a bad record fails here, while it is being prepared, and not at
    // the later lookup that builds its view.
    window_of(section);
    add_viewer_url(section, result_id);
}

size_t LogSection::hash() const noexcept { return std::hash<const LogSection*>{}(this); }

bool LogSection::_has_line_prefix(std::string_view line) const {
    return has_line_prefix(host, line);
}

Value LogSection::_get_time(std::string_view line) { return time_of_line(line); }

Task<Value> LogSection::read_logs(int64_t offset, int64_t limit) const {
    // For robot results `offset` and `limit` count messages, for others bytes, so a caller can't
    // carry a position from one kind to the other.
    if (is_robot_result(*archive)) co_return co_await get_robot_log_content(offset, limit);
    co_return co_await read_section_bytes(*this, offset, limit);
}

Task<Value> LogSection::read_log_lines(std::optional<int64_t> offset, std::optional<int64_t> limit) const {
    // Unlike read_logs, this has no branch for robot results: both kinds take the same line read.
    co_return co_await read_section_lines(*this, offset, limit);
}

}  // namespace korvex::log::commands::parser
