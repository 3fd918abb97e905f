/*
 * Turns a section into reads of its log file, and picks apart task-log lines for the execution
 * scan. A read first rejects a section with an empty log file name, then gives the archive the
 * base directory and the name, with the log window where it wants a part of the file. An empty
 * answer from the archive raises the same error as an empty name. The reads are coroutines that
 * hold the section by reference and use it after suspending, so it must stay alive until they
 * finish.
 */
#include "korvex/log/commands/parser/core/section_support.hpp"

#include "korvex/log/commands/archive/archive_base.hpp"
#include "korvex/log/commands/files/path_inside.hpp"
#include "runtime/error.hpp"
#include "runtime/text/format.hpp"

namespace korvex::log::commands::parser {

using runtime::Value;
using runtime::aio::Task;

// A missing meta, a missing result_format or one that is not text gives false.
bool is_robot_result(const ArchiveBase& archive) {
    if (!archive.results) throw runtime::RuntimeError("the archive has no parsed result");
    const Value* meta = archive.results->results.find("meta");
    const Value* format = meta ? meta->find("result_format") : nullptr;
    return format && format->is_text() && format->as_text() == "robot";
}

namespace {

[[noreturn]] void raise_no_logfile(const LogSection& section) {
    throw runtime::Error(runtime::text::format("Section {} doesn't have a logfile.", section.at("id")));
}

}  // namespace

Task<runtime::fs::FileAt> readable_logfile(const LogSection& section) {
    if (section.logfile.empty()) raise_no_logfile(section);
    // A log file that lands outside the archive's directory (or, for the viewer's own log of the
    // archive, its own directory) is no log of this archive.
    auto file = co_await section.archive->file_inside(section.archive->log_base(section.logfile), section.logfile);
    if (!file) raise_no_logfile(section);
    co_return std::move(*file);
}

Task<Value> read_section_bytes(const LogSection& section, int64_t offset, int64_t limit) {
    if (section.logfile.empty()) raise_no_logfile(section);
    // A log kept open by an earlier page (so the archive is extracted: that page waited for it)
    // is read at once.
    const std::filesystem::path& base = section.archive->log_base(section.logfile);
    // A kept log is answered here without suspending; otherwise the same window and page bounds go
    // to the worker read below.
    if (auto kept = section.archive->read_kept_bytes(base.native(), section.logfile, section.log_start,
                                                     section.log_size, offset, limit)) {
        co_return std::move(*kept);
    }
    auto page = co_await section.archive->read_bytes_inside(base, section.logfile, section.log_start,
                                                            section.log_size, offset, limit);
    if (!page) raise_no_logfile(section);
    co_return std::move(*page);
}

Task<Value> read_section_lines(const LogSection& section, std::optional<int64_t> offset, std::optional<int64_t> limit) {
    if (section.logfile.empty()) raise_no_logfile(section);
    // The page bounds come before the log window here, the reverse of the byte read's order.
    auto page = co_await section.archive->read_lines_inside(section.archive->log_base(section.logfile),
                                                            section.logfile, offset, limit,
                                                            section.log_start, section.log_size);
    if (!page) raise_no_logfile(section);
    co_return std::move(*page);
}

Task<Value> read_section_first_error(const LogSection& section) {
    if (section.logfile.empty()) raise_no_logfile(section);
    auto found = co_await section.archive->first_error_inside(section.archive->log_base(section.logfile),
                                                              section.logfile, section.log_start, section.log_size);
    if (!found) raise_no_logfile(section);
    co_return std::move(*found);
}

// The host may stand anywhere in the line, and the separators are counted from the line's start.
// With host "a", the line "a: b: c: d: e" has four and passes, while "a: b: c: d" has three and
// fails. ExecutionScan::open skips four separators on the strength of this count.
bool has_line_prefix(const Value& host, std::string_view line) {
    if (!host.is_text())
        throw runtime::TypeError(runtime::text::format("'in <string>' requires string as left operand, not {}",
                                                       runtime::type_name(host)));
    if (line.find(host.as_text()) == std::string_view::npos) return false;
    int separators = 0;
    for (size_t at = line.find(": "); at != std::string_view::npos; at = line.find(": ", at + 2))
        if (++separators >= 4) return true;
    return false;
}

Value time_of_line(std::string_view line) {
    // The third ": " field, then the text between its first and second "T".
    size_t start = 0;
    for (int k = 0; k < 2; ++k) {
        size_t at = line.find(": ", start);
        if (at == std::string_view::npos) return nullptr;
        start = at + 2;
    }
    // A separator needs the space after its colon, so the colons inside a time do not end the
    // field: "x: y: 2024-01-01T10:20:30: z" starts it at 6 and gives "2024-01-01T10:20:30".
    size_t end = line.find(": ", start);
    std::string_view field = line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    size_t t = field.find('T');
    if (t == std::string_view::npos) return nullptr;
    std::string_view rest = field.substr(t + 1);
    // Without a second "T" the find gives npos and the whole rest is kept, "10:20:30" in the
    // example.
    return Value(rest.substr(0, rest.find('T')));
}

}  // namespace korvex::log::commands::parser
