/*
 * Finds the command, config and ping executions in a task log fed to it line by line. A prefixed
 * line with a known "+++" banner opens an execution, and the next prefixed line closes it,
 * possibly opening another at once. At most one execution is open at a time, and the lines in
 * between serve as its log text or, for a ping, its title. Lines must come in order with rising
 * indexes, as lengths are worked out from them. The result holds closed executions only: one still
 * open at the end is not returned.
 */
#include "korvex/log/commands/parser/execution_scan.hpp"

#include <re2/re2.h>

#include <algorithm>

#include "korvex/log/commands/parser/section_support.hpp"
#include "runtime/uuid/uuid.hpp"

namespace korvex::log::commands::parser {

using runtime::Value;

namespace {

// The number of lines an untitled execution shows as its logs, the opening line included.
constexpr size_t kLogLines = 10;

// The runtime's whitespace (str.isspace), which its \s and strip() both use.
bool is_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes the code point that ends at `end` (exclusive) in valid UTF-8; sets its length.
char32_t decode_back(std::string_view s, size_t end, size_t& len) {
    // Needs end to be at least 1. Steps back over continuation bytes to the lead byte, four bytes
    // at most; the bytes C2 A0 give 2 << 6 | 0x20, which is 0xA0.
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    len = end - start;
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[start + i]); };
    if (len == 1) return b(0);
    if (len == 2) return char32_t(b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    if (len == 3) return char32_t(b(0) & 0x0F) << 12 | char32_t(b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    return char32_t(b(0) & 0x07) << 18 | char32_t(b(1) & 0x3F) << 12 | char32_t(b(2) & 0x3F) << 6 | (b(3) & 0x3F);
}

char32_t decode_front(std::string_view s, size_t at, size_t& len) {
    const auto c = static_cast<unsigned char>(s[at]);
    len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // A sequence that would run past the end is taken as a single byte, so nothing beyond the view
    // is read.
    if (at + len > s.size()) len = 1;
    size_t back_len = 0;
    return decode_back(s, at + len, back_len);
}

}  // namespace

// Removes whole code points, so a multi-byte space is not cut in half. The result is a view into
// the caller's text, empty when that is all whitespace.
std::string_view rstrip_runtime_space(std::string_view s) noexcept {
    while (!s.empty()) {
        size_t len = 0;
        if (!is_space(decode_back(s, s.size(), len))) break;
        s.remove_suffix(len);
    }
    return s;
}

std::string_view strip_runtime_space(std::string_view s) noexcept {
    s = rstrip_runtime_space(s);
    while (!s.empty()) {
        size_t len = 0;
        if (!is_space(decode_front(s, 0, len))) break;
        s.remove_prefix(len);
    }
    return s;
}

// The runtime's \s and \S, spelled out for RE2 (whose \s is ASCII only); \d becomes \p{Nd}.
#define KORVEX_WS "\\t\\n\\x{0B}\\f\\r\\x{1C}-\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"

// The inner brackets of execute_type form a group of their own, so a match needs four captures.
// "+++ R1: executing command 'show version' +++" gives device "R1", type "executing" and title
// "show version".
const re2::RE2& Pattern::pattern_command() {
    static const re2::RE2 re("^\\+\\+\\+ (?P<device>[^" KORVEX_WS "]+).*: (?P<execute_type>(executing|execute|configure))"
                             " command '(?P<title>(?s:.)+?)' \\+\\+\\+$");
    return re;
}

const re2::RE2& Pattern::pattern_config_ping() {
    static const re2::RE2 re("^\\+\\+\\+ (?P<device>[^" KORVEX_WS "]+).*?: (?P<execute_type>(config|ping)) \\+\\+\\+$");
    return re;
}

// Takes digits and dots in any arrangement and does not check that they form an address.
const re2::RE2& Pattern::pattern_ping_ip() {
    static const re2::RE2 re("^Target IP address: (?P<ip>[\\p{Nd}.]+)$");
    return re;
}

#undef KORVEX_WS

// The archive is kept by address and must outlive the scan.
ExecutionScan::ExecutionScan(ArchiveBase& archive, Value host, std::string logfile, Value parent_id,
                             int64_t section_log_start, int64_t section_log_size)
    : archive_(&archive),
      host_(std::move(host)),
      logfile_(std::move(logfile)),
      parent_id_(std::move(parent_id)),
      log_start_(section_log_start),
      log_size_(section_log_size) {}

void ExecutionScan::feed(int64_t index, std::string_view line) {
    const std::string_view stripped = strip_runtime_space(line);
    if (current_) {
        // Without a "return" here, the closing line goes on to the opening test below, so it can
        // end one execution and start the next.
        if (has_line_prefix(host_, stripped)) {
            close(index, stripped);
        } else {
            if (head_.size() < kLogLines + 1) head_.emplace_back(line);
            if (current_->execute_type == "ping" && !current_->title) {
                re2::StringPiece ip;
                if (re2::RE2::FullMatch(stripped, Pattern::pattern_ping_ip(), &ip)) current_->title = std::string(ip);
            }
            // A line without the prefix could not open an execution either.
            return;
        }
    }
    // The cheap search comes first, so outside an execution the host is tested, and a null host
    // raises, only on a line with "+++".
    if (stripped.find("+++") != std::string_view::npos && has_line_prefix(host_, stripped)) {
        open(index, stripped);
        if (current_) head_.assign(1, std::string(line));
    }
}

void ExecutionScan::close(int64_t index, std::string_view stripped) {
    LogExecute& e = *current_;
    // The end is exclusive, as this line belongs to what follows.
    e.end_line = index;
    e.stop_time = time_of_line(stripped);
    if (!e.title) {
        std::string text;
        const size_t lines = static_cast<size_t>(e.end_line - e.start_line);
        for (size_t k = 0; k < std::min(lines, kLogLines) && k < head_.size(); ++k) text += head_[k];
        // Opened at 5 and closed at 15 is ten lines, shown whole without trailing space; closed at
        // 16 it is eleven, so the first ten are followed by the mark.
        e.logs = lines <= kLogLines ? std::string(rstrip_runtime_space(text)) : text + "(truncate)";
    }
    // Moved out before the reset, because e refers to the object that the reset destroys.
    done_.push_back(std::move(e));
    current_.reset();
    head_.clear();
}

void ExecutionScan::open(int64_t index, std::string_view stripped) {
    // The banner is the message after the tags; a line without tags gives its text after the
    // fourth separator, where the message starts.
    std::string_view banner;
    if (size_t tags = stripped.find("]: "); tags != std::string_view::npos) {
        banner = stripped.substr(tags + 3);
    } else {
        size_t at = 0;
        // Relies on feed having checked the prefix: with fewer than four separators the find would
        // give npos and the sum would wrap. In "a: b: c: d: +++" the message starts at 12.
        for (int k = 0; k < 4; ++k) at = stripped.find(": ", at) + 2;
        banner = stripped.substr(at);
    }
    re2::StringPiece device, type, unused, title;
    LogExecute::Opening o;
    // Leaves the title unset, so a config execution gets logs, and a ping does too unless an
    // address line names it.
    if (re2::RE2::FullMatch(banner, Pattern::pattern_config_ping(), &device, &type, &unused)) {
    } else if (re2::RE2::FullMatch(banner, Pattern::pattern_command(), &device, &type, &unused, &title)) {
        o.title = std::string(title);
    } else {
        return;
    }
    o.start_line = index;
    o.start_time = time_of_line(stripped);
    o.logfile = logfile_;
    o.parent_id = parent_id_;
    // A name-based id: the same log file and line index give the same id on every scan.
    o.execute_id = runtime::uuid::uuid3(runtime::uuid::NAMESPACE_X500, logfile_ + std::to_string(index));
    o.section_log_start = log_start_;
    o.section_log_size = log_size_;
    o.device = std::string(device);
    o.execute_type = std::string(type);
    current_.emplace(*archive_, std::move(o));
}

// Moves the list out, hence callable only on a scan that is being given up.
std::vector<LogExecute> ExecutionScan::finish() && { return std::move(done_); }

}  // namespace korvex::log::commands::parser
