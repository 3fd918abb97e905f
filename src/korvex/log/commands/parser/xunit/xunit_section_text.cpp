#include "korvex/log/commands/parser/xunit/xunit_section_text.hpp"

#include <string_view>

#include "runtime/text/utf8.hpp"
#include "runtime/text/whitespace.hpp"

namespace korvex::log::commands::parser {

namespace {

// A list row shows the reason whole, so it is cut (the log keeps the whole text): one message
// of 30 MB made a result answer of as much. The page's note on a cut reason names this size.
constexpr size_t kReasonBytes = 4096;

// "----- Captured Out -----", as pytest heads each block of captured output.
bool capture_header(std::string_view line) {
    return line.starts_with("---") && line.ends_with("---") && line.find(" Captured ") != std::string_view::npos;
}

bool holds_output(const OptText& text) {
    if (!text) return false;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        const std::string_view line = runtime::text::strip(rest.substr(0, end));
        if (!line.empty() && !capture_header(line)) return true;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

}  // namespace

bool wrote_output(const TestCase& record) { return holds_output(record.stdout_) || holds_output(record.stderr_); }

std::optional<Reason> reason_of(const TestCase& record) {
    const std::string* first = nullptr;
    for (const Outcome& outcome : record.outcomes) {
        if (outcome.message && !outcome.message->empty()) {
            first = &*outcome.message;
            break;
        }
    }
    if (!first && record.outcomes.empty() && record.message && !record.message->empty()) first = &*record.message;
    if (!first) return std::nullopt;
    if (first->size() <= kReasonBytes) return Reason{*first};
    return Reason{first->substr(0, runtime::text::char_boundary(*first, kReasonBytes)) + "\u2026", true};
}

OptText outcome_text(const TestCase& record) {
    if (record.outcomes.empty()) return record.alltext();
    std::string text;
    for (const Outcome& outcome : record.outcomes) {
        const std::string part = outcome.log_text();
        if (runtime::text::strip(part).empty()) continue;
        if (!text.empty()) text += "\n";
        text += part;
    }
    return text;
}

std::string section_text(const OptText& outcome, const OptText& out, const OptText& err) {
    // Built once at its final size: a report of 100k failing test cases made two temporaries each.
    constexpr std::string_view kOut = "----- system-out -----\n";
    constexpr std::string_view kErr = "----- system-err -----\n";
    const bool has_outcome = outcome && !runtime::text::strip(*outcome).empty();
    const bool has_out = out && !out->empty();
    const bool has_err = err && !err->empty();
    std::string text;
    text.reserve((has_outcome ? outcome->size() + 1 : 0) + (has_out ? kOut.size() + out->size() + 1 : 0) +
                 (has_err ? kErr.size() + err->size() + 1 : 0));
    if (has_outcome) text.append(*outcome).push_back('\n');
    if (has_out) text.append(kOut).append(*out).push_back('\n');
    if (has_err) text.append(kErr).append(*err).push_back('\n');
    return text;
}

}  // namespace korvex::log::commands::parser
