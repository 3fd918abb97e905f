// The first error line of a log window: any file content and any window end in a line or none,
// the one a plain walk over the window's lines finds with the page's rule, and the rule itself
// agrees with the page's expressions.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "korvex/log/commands/files/error_lines.hpp"
#include "korvex/log/commands/files/file_window.hpp"
#include "runtime/error.hpp"

namespace {

using korvex::log::commands::ErrorLine;

// The window's lines one by one (those that start before `size` bytes, all when `size` <= 0),
// a line longer than kMaxLineBytes judged as a line page shows it.
std::optional<ErrorLine> walk(std::string_view file, int64_t start, int64_t size) {
    if (start >= static_cast<int64_t>(file.size())) return std::nullopt;
    std::string_view window = file.substr(static_cast<size_t>(start));
    int64_t line = 0;
    for (size_t at = 0; at < window.size(); ++line) {
        if (size > 0 && static_cast<int64_t>(at) >= size) return std::nullopt;
        const size_t feed = window.find('\n', at);
        const size_t end = feed == std::string_view::npos ? window.size() : feed + 1;
        std::string text(window.substr(at, end - at));
        if (text.size() > korvex::log::commands::kMaxLineBytes) {
            text.resize(korvex::log::commands::kMaxLineBytes);
            text += korvex::log::commands::kLineCutMarker;
        }
        if (korvex::log::commands::marks_error(text)) return ErrorLine{line, static_cast<int64_t>(at)};
        at = end;
    }
    return std::nullopt;
}

bool page_marks(const std::string& line) {
    static const std::regex tag("-[0-3]-[A-Z]+: ");
    static const std::regex words("\\b(ERROR|FAIL|FAILED|FAILURE|Traceback)\\b");
    return std::regex_search(line, tag) || std::regex_search(line, words);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Taker take(data, size);
    const int64_t start = take.take<uint16_t>() % 512;
    const int64_t window = take.take<int16_t>();
    const std::string_view content = take.rest();
    const auto& dir = fuzz::scratch();
    dir.clear();
    const std::string path = dir.write("task.log", content);
    const auto found = korvex::log::commands::first_error_line(path, start, window);
    const auto want = walk(content, start, window);
    if (found.has_value() != want.has_value()) __builtin_trap();
    if (found && (found->line != want->line || found->offset != want->offset)) __builtin_trap();
    // The rule, line by line, against the page's own expressions (short lines: the regex engine
    // recurses per character).
    for (size_t at = 0; at < content.size();) {
        const size_t feed = std::min(content.find('\n', at), content.size());
        const std::string line(content.substr(at, feed - at));
        if (line.size() <= 256 && korvex::log::commands::marks_error(line) != page_marks(line)) __builtin_trap();
        at = feed + 1;
    }
    try {
        (void)korvex::log::commands::first_error_line(path, -1 - start, window);
        __builtin_trap();
    } catch (const runtime::ValueError&) {
    }
    return 0;
}
