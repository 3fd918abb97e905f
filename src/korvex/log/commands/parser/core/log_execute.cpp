// LogExecute and the section view's execution operations.

// GCC 12 reports asio's recycling frame allocator as a mismatched new/delete in some coroutine
// frames (a known false positive: both sides are awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "korvex/log/commands/archive/archive_base.hpp"
#include "korvex/log/commands/files/file_window.hpp"
#include "korvex/log/commands/parser/core/results_core.hpp"
#include "korvex/log/commands/parser/core/execution_scan.hpp"
#include "korvex/log/commands/parser/core/section_support.hpp"
#include "korvex/log/commands/files/path_inside.hpp"
#include "runtime/error.hpp"
#include "runtime/text/format.hpp"

namespace korvex::log::commands::parser {

using runtime::Value;
using runtime::aio::Task;

LogExecute::LogExecute(ArchiveBase& archive_, Opening o)
    : archive(&archive_),
      start_line(o.start_line),
      start_time(std::move(o.start_time)),
      logfile(std::move(o.logfile)),
      parent_id(std::move(o.parent_id)),
      execute_id(std::move(o.execute_id)),
      section_log_start(o.section_log_start),
      section_log_size(o.section_log_size),
      device(std::move(o.device)),
      execute_type(std::move(o.execute_type)),
      title(std::move(o.title)) {
    // Works on the member, since `o.execute_type` has been moved from by now. `end_line` stays 0
    // here: whoever builds the execution sets it once the end is known.
    _format_type();
}

void LogExecute::_format_type() {
    // Neither result is itself an input of these tests, so a second call changes nothing.
    if (execute_type == "executing") execute_type = "execute";
    else if (execute_type == "configure") execute_type = "config";
}

// AnswerWriter::add writes the same keys under the same conditions straight to text, so a key
// added or changed here must be changed there too.
Value LogExecute::to_json() const {
    Value out = Value::new_map();
    out["execute_id"] = execute_id;
    if (title) out["title"] = *title;
    out["execute_type"] = execute_type;
    out["device"] = device;
    out["start_time"] = start_time;
    if (logs) out["logs"] = *logs;
    return out;
}

Task<Value> LogExecute::read_logs() const {
    co_return co_await archive->read_lines(logfile, start_line, end_line - start_line, section_log_start,
                                           section_log_size);
}

namespace {

[[noreturn]] void raise_no_file(const std::string& path) {
    throw runtime::FileNotFoundError(runtime::text::format("[Errno 2] No such file or directory: '{}'", path));
}

// Message texts split at line feeds, each piece a line without line end.
void feed_messages(ExecutionScan& scan, const Value& messages) {
    int64_t index = 0;
    for (const Value& triple : messages.at("file_content").as_list()) {
        const Value& text = triple[2];
        if (!text.is_text()) throw runtime::TypeError("'NoneType' object has no attribute 'split'");
        std::string_view rest = text.as_text();
        for (;;) {
            size_t nl = rest.find('\n');
            // Without a further line feed `nl` is npos, and substr then takes all that remains.
            scan.feed(index++, rest.substr(0, nl));
            if (nl == std::string_view::npos) break;
            rest.remove_prefix(nl + 1);
        }
    }
}

// The window's lines through the scan, on a worker thread. A log file outside the archive's
// directory is treated as missing: it is never opened.
Task<Executions> scan_log_file_once(ExecutionScan scan, ArchiveBase* archive, std::string path, int64_t start,
                                    int64_t size) {
    std::optional<runtime::fs::FileAt> file;
    if (!path.empty()) file = co_await archive->file_inside(archive->log_base(path), path);
    // An empty path ends here too, without the archive being asked.
    if (!file) raise_no_file(path);
    auto work = [scan = std::move(scan), file = std::move(*file), start, size]() mutable {
        scan_window_lines(file, start, size, 0, INT64_MAX,
                          [&](int64_t i, std::string_view line) { scan.feed(i, line); }, WindowEnd::NextLine);
        // finish() consumes the scan, so this work can run only once; a repeat needs a fresh copy
        // of the scan.
        return std::move(scan).finish();
    };
    co_return co_await runtime::aio::offload(std::move(work));
}

// scan_log_file_once, as every read of the archive's files: a file that a clean-up removed
// meanwhile comes back, and a scan that never began runs again on it.
Task<Executions> scan_log_file(ExecutionScan scan, ArchiveBase& archive, std::string path, int64_t start,
                               int64_t size) {
    ArchiveBase* owner = &archive;
    // Holds the unused scan and passes a copy to each call, so a repeat starts from a clean state.
    // The copies share whatever a sink points to, so repeating a scan that had already reported
    // executions would report them twice. The lambda is not a coroutine: its arguments are copied
    // into the called one, which needs nothing of the lambda afterwards.
    std::function<Task<Executions>()> read = [scan, owner, path, start, size] {
        return scan_log_file_once(scan, owner, path, start, size);
    };
    co_return co_await archive.restoring<Executions>(archive.log_base(path), path, std::move(read));
}


}  // namespace

Task<Executions> LogSection::child_execute() const {
    // Comes first because the log may exist only inside the archive until it is extracted.
    co_await archive->extract_archive();
    ExecutionScan scan(*archive, host, logfile, get("section_id"), log_start, log_size);
    Executions found;
    if (is_robot_result(*archive)) {
        // The messages are a temporary that lives until this statement ends, which is long enough
        // because feed_messages does not suspend.
        feed_messages(scan, co_await get_robot_log_content(0, -1));
        found = std::move(scan).finish();
    } else {
        found = co_await scan_log_file(std::move(scan), *archive, logfile, log_start, log_size);
    }
    co_return found;
}

Task<void> LogSection::scan_executions(ExecutionSink sink) const {
    co_await archive->extract_archive();
    // The scan owns the sink, so what the sink captures lives as long as the scan does.
    ExecutionScan scan(*archive, host, logfile, get("section_id"), log_start, log_size, std::move(sink));
    if (is_robot_result(*archive)) {
        feed_messages(scan, co_await get_robot_log_content(0, -1));
    } else {
        co_await scan_log_file(std::move(scan), *archive, logfile, log_start, log_size);
    }
}

Task<Value> LogSection::all_executions() const {
    Executions found = co_await child_execute();
    Value out = Value::new_list();
    for (const auto& e : found) out.as_list().push_back(e->to_json());
    co_return out;
}

Task<std::shared_ptr<LogExecute>> LogSection::get_execution(std::string execution_uuid) const {
    // Scans anew, so an id from an earlier list is found only if the same lines yield the same id
    // again.
    Executions found = co_await child_execute();
    // The first of a repeated id wins, as in KeptExecutions::execution; the id is compared as
    // exact text.
    for (auto& e : found)
        if (e->execute_id == execution_uuid) co_return e;
    co_return nullptr;
}

}  // namespace korvex::log::commands::parser
