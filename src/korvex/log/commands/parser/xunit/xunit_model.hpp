#pragma once
// The in-memory model of one xUnit document: test-case records (`TestCase`) told their outcome,
// suites (`TestSuite`) holding them in document order, and one tally (`TestResult`) per suite,
// into which the suite's records are replayed to count runs, errors, failures and skips.
// Nothing is executed: a record only reports the outcome it was seeded with.
//
// Also `to_timedelta`, which reads a time attribute into a whole-second `Duration`, and the
// outcome elements of a test case kept for its section's log.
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
// The number of seconds `val` reads as, unrounded; null for null and not-a-number. ValueError as
// `to_timedelta` for a text that is no number.
std::optional<double> to_seconds(const OptText& val);
// `to_timedelta` for a time of one test case or suite: a time it refuses gives null, and
// `problem` says why (one unreadable time must not cost the whole file).
std::optional<Duration> lenient_timedelta(const OptText& val, std::string& problem);

// "\r\n" and a lone "\r" become "\n", as XML reads them outside CDATA sections.
void normalise_line_ends(std::string& text);
inline OptText normalised(OptText text) {
    if (text) normalise_line_ends(*text);
    return text;
}

// One failure, error or skipped element of a test case, with its own attributes and text (no
// carry-over from earlier ones).
struct Outcome {
    OptText type, message, text;
    // "type: message", a blank line and the text, empty parts left out; the text only once when
    // it repeats the message (GoogleTest writes the same text twice).
    std::string log_text() const;
};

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
    // Every outcome element of the test case in document order; the seeded fields are those of
    // the last, with message and text carried over from earlier ones where it has none.
    std::vector<Outcome> outcomes;
    // The nested suite that holds it (an index into its suite's `nested`), or -1 for the suite.
    int nested = -1;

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

// A suite inside a suite (PHPUnit's classes in a directory run, Surefire-style aggregates).
struct NestedSuite {
    OptText name;
    OptText timestamp;
    std::optional<Duration> time;
    int parent = -1;          // the nested suite holding it, or -1 for the suite itself
    size_t first_record = 0;  // how many of the suite's records precede it
};

class TestSuite {
public:
    OptText name;
    OptText package;
    OptText timestamp;
    std::unordered_map<std::string, std::string> properties;
    OptText stdout_;
    OptText stderr_;
    std::vector<NestedSuite> nested;  // in document order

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
    std::optional<double> seconds;  // the suite's time as written, for the job's run time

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
