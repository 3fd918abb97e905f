#pragma once
// The in-memory model of one xUnit document: test-case records (`TestCase`) told their outcome,
// suites (`TestSuite`) holding them in document order, and one tally (`TestResult`) per suite,
// into which the suite's records are replayed to count runs, errors, failures and skips.
// Nothing is executed: a record only reports the outcome it was seeded with.
//
// Also `to_timedelta`, which reads a time attribute into a whole-second `Duration`.
// Plain values, no shared state: a parse builds, reads and drops them on one thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvex::log::commands::parser {

// A signed span of whole seconds; days range over +-999,999,999 as the runtime's timedelta.
class Duration {
public:
    static constexpr int64_t kMaxDays = 999'999'999;
    // ValueError when the day count falls outside the range.
    static Duration from_seconds(int64_t seconds);
    int64_t seconds() const noexcept { return seconds_; }
    // A zero span tests as empty, as null does.
    bool empty() const noexcept { return seconds_ == 0; }
    // "0:00:12", "1 day, 1:01:01", "-1 day, 23:59:59".
    std::string text() const;
    friend bool operator==(const Duration&, const Duration&) = default;

private:
    int64_t seconds_ = 0;
};

using OptText = std::optional<std::string>;

// Null gives null; a decimal floating-point text (white space around it, a sign, a fraction, an
// exponent, the words for infinity and not-a-number in any case; digit groups separated by ","
// in the whole part) is truncated toward zero to whole seconds; not-a-number gives null.
// ValueError for any other text, an infinite number, or a span out of range.
std::optional<Duration> to_timedelta(const OptText& val);

class TestResult;

class TestCase {
public:
    TestCase(OptText classname, std::string methodname)
        : classname(std::move(classname)), methodname(std::move(methodname)) {}

    OptText classname;
    std::string methodname;
    std::string result;  // "success", "error", "fail" or "skip" once seeded
    OptText typename_;   // the outcome's type (`typename`, a keyword here)
    OptText message;
    OptText trace;
    std::optional<Duration> time;
    OptText stdout_;
    OptText stderr_;

    // Stores all four outcome fields, replacing earlier values.
    void seed(std::string result, OptText typename_ = {}, OptText message = {}, OptText trace = {});
    // Replays the outcome into `tr` and returns it.
    TestResult& run(TestResult& tr) const;
    // A tally of its own with this one replay.
    TestResult run() const;

    // `message` and `trace`, the empty ones left out, joined by a blank line; null when none.
    OptText _textMessage() const;
    // `typename`: `message`, then a blank line and `trace`, empty parts left out; null when empty.
    OptText alltext() const;
    // `stdout` and `stderr`, empty ones left out, joined by "\n"; never null.
    std::string stdall() const;
    std::string id() const;
    std::string basename() const;

    bool success() const noexcept { return result == "success"; }
    bool errored() const noexcept { return result == "error"; }
    bool failed() const noexcept { return result == "fail"; }
    bool skipped() const noexcept { return result == "skip"; }
    bool good() const noexcept { return skipped() || success(); }
    bool bad() const noexcept { return !good(); }
};

class TestSuite {
public:
    OptText name;
    OptText package;
    OptText timestamp;
    std::unordered_map<std::string, std::string> properties;
    OptText stdout_;
    OptText stderr_;

    void addTest(TestCase record) { records_.push_back(std::move(record)); }
    const std::vector<TestCase>& records() const noexcept { return records_; }
    auto begin() const noexcept { return records_.begin(); }
    auto end() const noexcept { return records_.end(); }
    // Replays every record, in order, into `tr`. The tally then points at this suite's records:
    // add no record to the suite while the tally is in use.
    void get_tr(TestResult& tr) const;

    // The property's value, or null.
    const std::string* property(std::string_view key) const;
    // Frees the records' long texts (trace and output) once they have been written out.
    void drop_texts();

private:
    std::vector<TestCase> records_;
};

class TestResult {
public:
    using Entry = std::pair<const TestCase*, std::string>;

    int64_t testsRun = 0;
    std::vector<Entry> errors;
    std::vector<Entry> failures;
    std::vector<Entry> skipped;
    std::optional<Duration> time;

    void startTest(const TestCase&) { ++testsRun; }
    void stopTest(const TestCase&) {}
    void addSuccess(const TestCase&) {}
    void addSkip(const TestCase& test, std::string reason) { skipped.emplace_back(&test, std::move(reason)); }
    void addError(const TestCase& test, const OptText& type, const OptText& text);
    void addFailure(const TestCase& test, const OptText& type, const OptText& text);

    // The non-empty parts joined by ": "; the empty text when none.
    static std::string _exc_info_to_string(const OptText& type, const OptText& text);
};

}  // namespace korvex::log::commands::parser
