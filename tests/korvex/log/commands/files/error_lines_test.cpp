// The error lines of a log as the web page marks them, and the first of them in a log window.
#include "korvex/log/commands/files/error_lines.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "korvex/log/commands/files/file_window.hpp"
#include "runtime/error.hpp"
#include "runtime/json/json.hpp"
#include "support/build_paths.hpp"
#include "support/temp_dir.hpp"

namespace {

using korvex::log::commands::ErrorLine;
using korvex::log::commands::first_error_line;
using korvex::log::commands::kMaxLineBytes;
using korvex::log::commands::marks_error;

// The page's own expressions (lineClass in static/js/views/log_panel.js). ECMAScript's \b, as in
// the browser: ASCII letters, digits and "_" make words.
bool page_marks(const std::string& line) {
    // Static, so each expression is compiled once although the mixed-line test calls this
    // thousands of times. The tag takes the digits 0 to 3 only: "-3-ERROR: " matches, "-4-WARN: "
    // does not.
    static const std::regex tag("-[0-3]-[A-Z]+: ");
    // The longer forms need their own entries, as \bFAIL\b does not match inside FAILED. An
    // underscore belongs to the word, so FAIL_ is not marked, while (FAIL) is.
    static const std::regex words("\\b(ERROR|FAIL|FAILED|FAILURE|Traceback)\\b");
    return std::regex_search(line, tag) || std::regex_search(line, words);
}

// The table the page's test reads too (tests/webapp/first_error.test.mjs).
TEST(ErrorLines, MarksTheTablesLines) {
    const auto table = runtime::json::loads(
        support::read_file(std::string(KORVEX_SOURCE_DIR) + "/tests/fixtures/log_marks/lines.json"));
    // A table that came out empty or cut short would let the loop pass with little or nothing
    // checked.
    ASSERT_GT(table.size(), 30u);
    for (const auto& row : table.as_list()) {
        const std::string& line = row.at("line").as_text();
        SCOPED_TRACE(row.at("why").as_text() + ": " + line);
        EXPECT_EQ(marks_error(line), row.at("marked").as_bool());
        // The line feed must not change the verdict, so callers may pass lines with or without it.
        EXPECT_EQ(marks_error(line + "\n"), row.at("marked").as_bool());
        EXPECT_EQ(page_marks(line), row.at("marked").as_bool());
    }
}

// Lines made of the pieces the rule turns on agree with the page's expressions.
TEST(ErrorLines, AgreesWithThePagesExpressionsOnMixedLines) {
    // Pieces join into both hits and near misses: FAIL with ED gives FAILED, FAIL with S gives an
    // unmarked word, and "-3-", "A" and ": " together form a tag. The two bytes of a non-ASCII
    // letter have to act as a word edge.
    const std::vector<std::string> pieces = {"ERROR", "FAIL", "FAILED", "FAILURE", "Traceback", "ED", "URE", "S",
                                             "-", "3", "0", "4", "-3-", "-0-", "ERR", "FA", "Tr", ": ", ":", " ",
                                             "_", "x", "\r", "\xc3\xa9", "A", "%SCRIPT", "-3-ERROR: ", "\t"};
    // The fixed seed gives the same lines on every run, and taking remainders of the generator's
    // output avoids the library's distributions, whose results differ between implementations.
    std::mt19937 rng(2401);
    int marked = 0;
    for (int n = 0; n < 5000; ++n) {
        std::string line;
        const int count = 1 + static_cast<int>(rng() % 6);
        for (int k = 0; k < count; ++k) line += pieces[rng() % pieces.size()];
        SCOPED_TRACE(line);
        ASSERT_EQ(marks_error(line), page_marks(line));
        marked += marks_error(line);
    }
    // Both verdicts have to occur often; agreement on lines that are nearly all marked or all
    // unmarked would say little.
    EXPECT_GT(marked, 500);
    EXPECT_LT(marked, 4500);
}

struct Case {
    const char* what;
    std::string content;
    int64_t log_start;
    int64_t log_size;
    // The line counts from 0 and the offset is in bytes, both from the start of the window and not
    // of the file. No value means that no line is marked.
    std::optional<ErrorLine> want;
};

std::string filler(int lines) {
    std::string out;
    // Lines of 39 to 41 bytes that hold neither an error word nor a tag, so they move the place of
    // an error without adding one.
    for (int i = 0; i < lines; ++i) out += "  B    10.1." + std::to_string(i % 250) + ".0/24 [20/0] via 10.0.0.2\n";
    return out;
}

TEST(ErrorLines, FindsTheFirstMarkedLineOfAWindow) {
    // A long line: the page shows its first kMaxLineBytes bytes and a cut marker.
    const std::string past_cut = std::string(kMaxLineBytes, 'x') + " ERROR\n";
    // The word ends well before the cut, so it is still shown and has to count.
    const std::string before_cut = std::string(kMaxLineBytes - 200, 'x') + " ERROR " + std::string(400, 'y') + "\n";
    // The x's and " ERROR" fill the kept bytes exactly and the S falls to the cut. The whole word
    // ERRORS would not be marked, but the line as shown is.
    const std::string cut_word = std::string(kMaxLineBytes - 6, 'x') + " ERRORS\n";  // shown as "... ERROR [... line cut"
    // The chunk read at once is 1 MiB: an error word cut by its edge, and one after 3 MiB.
    const std::string head = filler(12000);  // ~530 KB
    // The filling stops three bytes short of 1 MiB: the space, F and A end the first chunk and
    // ILURE opens the next. A search that took each chunk alone would miss the word.
    std::string across = head + std::string((size_t{1} << 20) - head.size() - 3, 'z') + " FAILURE here\n";
    std::string deep = filler(80000) + "%SCRIPT-3-ERROR: late\n";
    const int64_t deep_offset = static_cast<int64_t>(filler(80000).size());
    const std::string shared = "ERROR before\nok\nok two\nrc=1 FAILED\nERROR after\n";
    const Case cases[] = {
        {"plain", "a\nb ERROR\nc\n", 0, -1, ErrorLine{1, 2}},
        {"first line", "Traceback (most recent call last):\nx\n", 0, -1, ErrorLine{0, 0}},
        {"CRLF", "ok\r\nstill ok\r\nERROR\r\n", 0, -1, ErrorLine{2, 14}},
        {"last line without line feed", "a\nb\nFAILED", 0, -1, ErrorLine{2, 4}},
        {"no error", "a\nERRORS\nFAIL_\n-4-WARN: x\n", 0, -1, std::nullopt},
        {"empty", "", 0, -1, std::nullopt},
        {"window of a shared log", shared, 13, 24, ErrorLine{2, 10}},
        {"window ending before the error", shared, 13, 10, std::nullopt},
        {"window ending on the error line's first byte", shared, 13, 11, ErrorLine{2, 10}},
        {"window starting inside a line", shared, 14, 10, ErrorLine{2, 9}},
        {"window past the end", shared, 500, -1, std::nullopt},
        {"word across the chunk edge", across, 0, -1, ErrorLine{12000, static_cast<int64_t>(head.size())}},
        {"beyond the first chunks", deep, 0, -1, ErrorLine{80000, deep_offset}},
        {"word past the cut of a long line", "a\n" + past_cut + "b\n-2-CRIT: x\n", 0, -1,
         ErrorLine{3, static_cast<int64_t>(4 + past_cut.size())}},
        {"word before the cut of a long line", "a\n" + before_cut + "FAIL\n", 0, -1, ErrorLine{1, 2}},
        {"word the cut makes", "a\n" + cut_word, 0, -1, ErrorLine{1, 2}},
        {"long last line without line feed", "a\n" + past_cut.substr(0, past_cut.size() - 1), 0, -1, std::nullopt},
    };
    support::TempDir tmp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = tmp.write("task.log", c.content);
        const auto found = first_error_line(path, c.log_start, c.log_size);
        ASSERT_EQ(found.has_value(), c.want.has_value());
        if (!found) continue;
        EXPECT_EQ(found->line, c.want->line);
        EXPECT_EQ(found->offset, c.want->offset);
    }
}

// The line found is the one a line page shows marked: its number and its place agree with the
// page reader's lines, in whole files and in windows.
TEST(ErrorLines, AgreesWithTheLinePages) {
    std::string content = filler(3000);
    const std::string lines[] = {"x FAILEDX\n", "%SCRIPT-6-INFO: ok\n", "(FAIL)\r\n", "%SCRIPT-3-ERROR: Failed: x\n",
                                 std::string(kMaxLineBytes + 10, 'q') + "\n", "-1-A: late\n"};
    for (const auto& line : lines) content += line + filler(700);
    support::TempDir tmp;
    const std::string path = tmp.write("task.log", content);
    // The first marked line, (FAIL), starts at byte 178449. The 40000-byte window from 140001
    // reaches it and the one from 130000 does not, so the combinations cover both outcomes.
    for (const int64_t start : {int64_t{0}, int64_t{130000}, int64_t{140001}}) {
        for (const int64_t size : {int64_t{-1}, int64_t{2000}, int64_t{40000}}) {
            SCOPED_TRACE(std::to_string(start) + "+" + std::to_string(size));
            std::optional<int64_t> page_line;
            korvex::log::commands::scan_window_lines(path, start, size, 0, INT64_MAX,
                                                     [&](int64_t index, std::string_view line) {
                                                         // Keeps the first hit only; later marked lines must
                                                         // not overwrite it.
                                                         if (!page_line && marks_error(line)) page_line = index;
                                                     });
            const auto found = first_error_line(path, start, size);
            ASSERT_EQ(found.has_value(), page_line.has_value());
            if (!found) continue;
            EXPECT_EQ(found->line, *page_line);
            std::string shown;
            // Copies the line into a string, since the view handed to the callback need not stay
            // valid after it returns.
            korvex::log::commands::scan_window_lines(path, start, size, *page_line, *page_line + 1,
                                                     [&](int64_t, std::string_view line) { shown = line; });
            // The offset is relative to the window, so the start is added back to find the same
            // bytes in the whole content.
            EXPECT_EQ(content.substr(static_cast<size_t>(start + found->offset), shown.size()), shown);
        }
    }
}

TEST(ErrorLines, RaisesForAMissingFileAndANegativeStart) {
    support::TempDir tmp;
    const std::string path = tmp.write("task.log", "ERROR\n");
    // A missing file raises instead of giving the empty result that stands for a log without
    // errors. A size of -1 means up to the end, but a negative start has no such meaning and is
    // refused.
    EXPECT_THROW(first_error_line(tmp / "missing.log", 0, -1), runtime::OSError);
    EXPECT_THROW(first_error_line(path, -1, -1), runtime::ValueError);
}

}  // namespace
