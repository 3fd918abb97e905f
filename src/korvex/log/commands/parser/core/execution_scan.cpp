/*
 * Turns a section's lines into executions with a two-state machine. With nothing open, `feed`
 * looks for a banner line and `open` fills `current_` from it; with one open, lines are gathered
 * until the next one carrying the host's prefix, where `close` completes the execution and passes
 * it on. That closing line may itself open the next execution. `current_` and the strings of
 * `head_` are reused throughout, so their contents count only while `open_` is set.
 */
#include "korvex/log/commands/parser/core/execution_scan.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <iterator>

#include "korvex/log/commands/parser/core/banner_match.hpp"
#include "korvex/log/commands/parser/core/section_support.hpp"
#include "runtime/text/whitespace.hpp"
#include "runtime/uuid/uuid.hpp"

namespace korvex::log::commands::parser {

using runtime::Value;

namespace {

constexpr size_t kLogLines = 10;

}  // namespace

// The runtime's \s and \S, spelled out for RE2 (whose \s is ASCII only); \d becomes \p{Nd}.
#define KORVEX_WS "\\t\\n\\x{0B}\\f\\r\\x{1C}-\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"

const re2::RE2& Pattern::pattern_command() {
    // The brackets round the words are a group of their own, so a caller must pass a spare
    // argument between type and title.
    static const re2::RE2 re("^\\+\\+\\+ (?P<device>[^" KORVEX_WS "]+).*: (?P<execute_type>(executing|execute|configure))"
                             " command '(?P<title>(?s:.)+?)' \\+\\+\\+$");
    return re;
}

const re2::RE2& Pattern::pattern_config_ping() {
    static const re2::RE2 re("^\\+\\+\\+ (?P<device>[^" KORVEX_WS "]+).*?: (?P<execute_type>(config|ping)) \\+\\+\\+$");
    return re;
}

const re2::RE2& Pattern::pattern_ping_ip() {
    static const re2::RE2 re("^Target IP address: (?P<ip>[\\p{Nd}.]+)$");
    return re;
}

#undef KORVEX_WS

ExecutionScan::ExecutionScan(ArchiveBase& archive, Value host, std::string logfile, Value parent_id,
                             int64_t section_log_start, int64_t section_log_size, Sink sink)
    : archive_(&archive),
      host_(std::move(host)),
      logfile_(std::move(logfile)),
      parent_id_(std::move(parent_id)),
      log_start_(section_log_start),
      log_size_(section_log_size),
      sink_(std::move(sink)) {
    id_name_.assign(reinterpret_cast<const char*>(runtime::uuid::NAMESPACE_X500.data()),
                    runtime::uuid::NAMESPACE_X500.size());
    id_name_ += logfile_;
}

void ExecutionScan::feed(int64_t index, std::string_view line) {
    const std::string_view stripped = runtime::text::strip(line);
    if (open_) {
        if (has_line_prefix(host_, stripped)) {
            // No return after this: the same line goes on to the banner test below.
            close(index, stripped);
        } else {
            // The head's strings are reused from one execution to the next: no allocation per line.
            if (head_lines_ < kLogLines + 1) {
                if (head_lines_ < head_.size()) {
                    head_[head_lines_].assign(line);
                } else {
                    head_.emplace_back(line);
                }
                ++head_lines_;
            }
            // The first target line becomes the title and later ones are ignored. A ping that got
            // a title has no `logs` filled in by `close`.
            if (current_->execute_type == "ping" && !current_->title) {
                re2::StringPiece ip;
                if (re2::RE2::FullMatch(stripped, Pattern::pattern_ping_ip(), &ip)) current_->title = std::string(ip);
            }
            return;
        }
    }
    // The plain search comes first, so the prefix test is spared for lines that cannot hold a
    // banner.
    if (stripped.find("+++") != std::string_view::npos && has_line_prefix(host_, stripped)) {
        open(index, stripped);
        // `open` leaves `open_` false when the banner matches no pattern.
        if (open_) {
            if (head_.empty()) head_.emplace_back();
            head_[0].assign(line);
            head_lines_ = 1;
        }
    }
}

void ExecutionScan::close(int64_t index, std::string_view stripped) {
    LogExecute& e = *current_;
    e.end_line = index;
    e.stop_time = time_of_line(stripped);
    if (!e.title) {
        std::string text;
        const size_t lines = static_cast<size_t>(e.end_line - e.start_line);
        for (size_t k = 0; k < std::min(lines, kLogLines) && k < head_lines_; ++k) text += head_[k];
        e.logs = lines <= kLogLines ? std::string(runtime::text::rstrip(text)) : text + "(truncate)";
    }
    open_ = false;
    head_lines_ = 0;
    if (sink_) {
        // The sink sees `current_` itself, which the next `open` overwrites, so it must copy
        // whatever it keeps.
        sink_(e, id_);
    } else {
        done_.push_back(std::make_shared<LogExecute>(std::move(e)));
    }
}

void ExecutionScan::open(int64_t index, std::string_view stripped) {
    // The banner is the message after the tags; a line without tags gives its text after the
    // fourth separator, where the message starts.
    std::string_view banner;
    if (size_t tags = stripped.find("]: "); tags != std::string_view::npos) {
        banner = stripped.substr(tags + 3);
    } else {
        size_t at = 0;
        for (int k = 0; k < 4; ++k) at = stripped.find(": ", at) + 2;
        banner = stripped.substr(at);
    }
    // The groups are views into the caller's line, so they are copied into the execution before
    // `feed` returns.
    const auto groups = match_banner(banner);
    if (!groups) return;
    // The fields are assigned into the object of the last execution, keeping its memory.
    if (!current_) current_.emplace(*archive_, LogExecute::Opening{});
    LogExecute& e = *current_;
    e.start_line = index;
    e.start_time = time_of_line(stripped);
    e.logfile = logfile_;
    e.parent_id = parent_id_;
    set_execute_id(e, index);
    e.section_log_start = log_start_;
    e.section_log_size = log_size_;
    e.device.assign(groups->device);
    e.execute_type.assign(groups->execute_type);
    e._format_type();
    if (groups->title) {
        e.title.emplace().assign(*groups->title);
    } else {
        e.title.reset();
    }
    // The object still holds the last execution's values, so whatever `feed` and `close` fill in
    // must be reset here. A field added to `LogExecute` needs the same care.
    e.end_line = 0;
    e.stop_time = Value();
    e.logs.reset();
    open_ = true;
}

// runtime::uuid::uuid3(NAMESPACE_X500, logfile_ + index), written into the execution's own
// string and kept as bytes, without a string made per execution.
void ExecutionScan::set_execute_id(LogExecute& e, int64_t index) {
    const size_t name_size = id_name_.size();
    // The longest 64-bit index takes 20 characters with its sign, so the conversion cannot run out
    // of room.
    char digits[24];
    const auto written = std::to_chars(std::begin(digits), std::end(digits), index);
    id_name_.append(digits, written.ptr);
    id_ = runtime::uuid::uuid3_of_digest(runtime::uuid::md5(id_name_));
    // Back to the fixed prefix; otherwise index 12 after index 7 would be hashed as "712".
    id_name_.resize(name_size);
    runtime::uuid::write_text_form(id_, e.execute_id);
}

Executions ExecutionScan::finish() && { return std::move(done_); }

}  // namespace korvex::log::commands::parser
