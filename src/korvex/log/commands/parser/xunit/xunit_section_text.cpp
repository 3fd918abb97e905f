#include "korvex/log/commands/parser/xunit/xunit_section_text.hpp"

#include "runtime/text/whitespace.hpp"

namespace korvex::log::commands::parser {

namespace {

// A list row shows the reason whole, so it is cut (the log keeps the whole text): one message
// of 30 MB made a result answer of as much.
constexpr size_t kReasonBytes = 4096;

}  // namespace

OptText reason_of(const TestCase& record) {
    const std::string* first = nullptr;
    for (const Outcome& outcome : record.outcomes) {
        if (outcome.message && !outcome.message->empty()) {
            first = &*outcome.message;
            break;
        }
    }
    if (!first && record.outcomes.empty() && record.message && !record.message->empty()) first = &*record.message;
    if (!first) return std::nullopt;
    if (first->size() <= kReasonBytes) return *first;
    size_t cut = kReasonBytes;
    while (cut > 0 && (static_cast<unsigned char>((*first)[cut]) & 0xC0) == 0x80) --cut;
    return first->substr(0, cut) + "\u2026";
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
    std::string text;
    if (outcome && !runtime::text::strip(*outcome).empty()) text += *outcome + "\n";
    if (out && !out->empty()) text += "----- system-out -----\n" + *out + "\n";
    if (err && !err->empty()) text += "----- system-err -----\n" + *err + "\n";
    return text;
}

}  // namespace korvex::log::commands::parser
