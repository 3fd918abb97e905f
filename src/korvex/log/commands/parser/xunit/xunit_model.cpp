/*
 * Reads time texts into whole-second spans and replays test-case outcomes into tallies. A time
 * text goes to to_seconds, which strips it and tries it as a plain number before allowing digit
 * groups; to_timedelta then truncates and range-checks the number, and lenient_timedelta turns a
 * refusal into a message. A seeded TestCase replays its outcome into a TestResult, whose entries
 * point back at the record, so records must stay in place while the tally is read. join_filled
 * builds the joined texts, so null and empty parts leave no stray separators.
 */
#include "korvex/log/commands/parser/xunit/xunit_model.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "runtime/error.hpp"
#include "runtime/text/format.hpp"
#include "runtime/text/whitespace.hpp"

namespace korvex::log::commands::parser {

namespace {

constexpr int64_t kDay = 86'400;

bool filled(const OptText& t) { return t && !t->empty(); }

// Joins the non-empty parts with `separator`.
std::string join_filled(std::initializer_list<const OptText*> parts, std::string_view separator) {
    std::string out;
    for (const OptText* part : parts) {
        if (!filled(*part)) continue;
        if (!out.empty()) out += separator;
        out += **part;
    }
    return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "1,234,567.5" -> "1234567.5": commas only between groups of three digits of the whole part.
std::optional<std::string> without_digit_groups(std::string_view s) {
    std::string out;
    size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    out.append(s.substr(0, i));
    size_t lead = 0;
    while (i + lead < s.size() && is_digit(s[i + lead])) ++lead;
    if (lead == 0 || lead > 3) return std::nullopt;
    out.append(s.substr(i, lead));
    i += lead;
    bool grouped = false;
    while (i < s.size() && s[i] == ',') {
        // Each comma needs exactly three digits after it: "1,23" fails here and "1,2345" at the
        // next test.
        if (i + 4 > s.size() || !is_digit(s[i + 1]) || !is_digit(s[i + 2]) || !is_digit(s[i + 3])) return std::nullopt;
        if (i + 4 < s.size() && is_digit(s[i + 4])) return std::nullopt;
        out.append(s.substr(i + 1, 3));
        i += 4;
        grouped = true;
    }
    if (!grouped) return std::nullopt;
    out.append(s.substr(i));
    return out;
}

std::optional<double> read_float(std::string_view s) {
    // from_chars accepts a minus but no plus, so the plus is removed here; a second sign is
    // refused, or "+-5" would read as -5.
    if (!s.empty() && s[0] == '+') {
        s.remove_prefix(1);
        if (!s.empty() && (s[0] == '-' || s[0] == '+')) return std::nullopt;
    }
    double value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    // from_chars leaves `value` unchanged on a range error, so the sign has to come from the text:
    // "-1e400" gives negative infinity.
    if (ec == std::errc::result_out_of_range) {
        // Too large for a double is infinite for the runtime, too small is zero.
        const bool negative = !s.empty() && s[0] == '-';
        auto exponent = s.find_first_of("eE");
        const bool tiny = exponent != std::string_view::npos && s.substr(exponent + 1).starts_with('-');
        if (end != s.data() + s.size()) return std::nullopt;
        return tiny ? 0.0 : (negative ? -HUGE_VAL : HUGE_VAL);
    }
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    // from_chars takes "nan(...)"; the runtime does not.
    if (std::isnan(value) && s.find('(') != std::string_view::npos) return std::nullopt;
    return value;
}

}  // namespace

Duration Duration::from_seconds(int64_t seconds) {
    // Division truncates toward zero, so a negative remainder takes one more day off to floor the
    // count: -1 second falls in day -1, not day 0.
    int64_t days = seconds / kDay - (seconds % kDay < 0 ? 1 : 0);
    if (days > kMaxDays || days < -kMaxDays) {
        throw runtime::ValueError(runtime::text::format("days={}; must have magnitude <= {}", days, kMaxDays));
    }
    Duration d;
    d.seconds_ = seconds;
    return d;
}

std::string Duration::text() const {
    int64_t days = seconds_ / kDay;
    int64_t rest = seconds_ % kDay;
    // Only the day part carries a minus sign: -1 second gives days 0 and rest -1, which become day
    // -1 and rest 86,399, printed as 23:59:59.
    if (rest < 0) {
        rest += kDay;
        --days;
    }
    std::string out;
    if (days != 0) {
        out = runtime::text::format("{} {}, ", days, (days == 1 || days == -1) ? "day" : "days");
    }
    const int64_t h = rest / 3600, m = rest / 60 % 60, s = rest % 60;
    out += std::to_string(h);
    out += m < 10 ? ":0" : ":";
    out += std::to_string(m);
    out += s < 10 ? ":0" : ":";
    out += std::to_string(s);
    return out;
}

std::optional<double> to_seconds(const OptText& val) {
    if (!val) return std::nullopt;
    const std::string_view text = runtime::text::strip(*val);
    std::optional<double> number = read_float(text);
    if (!number) {
        if (auto plain = without_digit_groups(text)) number = read_float(*plain);
    }
    if (!number) {
        throw runtime::ValueError(runtime::text::format("could not convert string to float: '{}'", *val));
    }
    if (std::isnan(*number)) return std::nullopt;
    return number;
}

std::optional<Duration> to_timedelta(const OptText& val) {
    const std::optional<double> number = to_seconds(val);
    if (!number) return std::nullopt;
    if (std::isinf(*number)) throw runtime::ValueError("cannot convert float infinity to integer");
    const double whole = std::trunc(*number);
    // Past this, the day count is out of range anyway.
    if (std::fabs(whole) > 1e15) {
        // Counted in floating point: a day count of 1e300 seconds does not fit any integer.
        char days[400];
        std::snprintf(days, sizeof days, "%.0f", std::floor(whole / kDay));
        throw runtime::ValueError(
            runtime::text::format("days={}; must have magnitude <= {}", days, Duration::kMaxDays));
    }
    // The cast is well defined because the magnitude is at most 1e15 here, which int64_t holds;
    // from_seconds still refuses spans between its own limit, about 8.64e13 seconds, and that
    // bound.
    return Duration::from_seconds(static_cast<int64_t>(whole));
}

// `problem` is written only on a refusal, so a null result with `problem` untouched means the time
// was absent or not-a-number.
std::optional<Duration> lenient_timedelta(const OptText& val, std::string& problem) {
    try {
        return to_timedelta(val);
    } catch (const runtime::ValueError& e) {
        problem = e.what();
        return std::nullopt;
    }
}

void normalise_line_ends(std::string& text) {
    size_t at = text.find('\r');
    if (at == std::string::npos) return;
    // Compacts in place: each step writes at most one character, so `out` never passes `at` and
    // unread text is not overwritten. "a\r\nb\rc" shrinks from 6 characters to the 5 of "a\nb\nc".
    size_t out = at;
    for (; at < text.size(); ++at) {
        if (text[at] != '\r') {
            text[out++] = text[at];
        } else if (at + 1 < text.size() && text[at + 1] == '\n') {
            continue;  // the line feed that follows is kept
        } else {
            text[out++] = '\n';
        }
    }
    text.resize(out);
}

std::string Outcome::log_text() const {
    const OptText head = join_filled({&type, &message}, ": ");
    // Stripping serves the comparison only; when the two match, the message stays in the head and
    // the body is left out. Type "E" with message "x" and text " x " gives "E: x".
    const bool repeated = filled(message) && filled(text) &&
                          runtime::text::strip(*message) == runtime::text::strip(*text);
    const OptText none;
    return join_filled({&head, repeated ? &none : &text}, "\n\n");
}

void TestCase::seed(std::string result_, OptText typename__, OptText message_, OptText trace_) {
    result = std::move(result_);
    typename_ = std::move(typename__);
    message = std::move(message_);
    trace = std::move(trace_);
}

// startTest runs whatever `result` holds, so a record with an unlisted value, such as the empty
// string before seeding, counts as a run but leaves no entry.
TestResult& TestCase::run(TestResult& tr) const {
    tr.startTest(*this);
    if (result == "success") {
        tr.addSuccess(*this);
    } else if (result == "skip") {
        const OptText text = _textMessage();
        // A null type or text is spelled out, so a skip with neither reads "None: None".
        tr.addSkip(*this, runtime::text::format("{}: {}", typename_ ? *typename_ : std::string("None"),
                                                text ? *text : std::string("None")));
    } else if (result == "error") {
        tr.addError(*this, typename_, _textMessage());
    } else if (result == "fail") {
        tr.addFailure(*this, typename_, _textMessage());
    }
    tr.stopTest(*this);
    return tr;
}

TestResult TestCase::run() const {
    TestResult tr;
    run(tr);
    return tr;
}

OptText TestCase::_textMessage() const {
    std::string text = join_filled({&message, &trace}, "\n\n");
    if (text.empty()) return std::nullopt;
    return text;
}

OptText TestCase::alltext() const {
    const OptText head = join_filled({&typename_, &message}, ": ");
    std::string text = join_filled({&head, &trace}, "\n\n");
    if (text.empty()) return std::nullopt;
    return text;
}

std::string TestCase::stdall() const { return join_filled({&stdout_, &stderr_}, "\n"); }

std::string TestCase::id() const { return classname.value_or("None") + "." + methodname; }

std::string TestCase::basename() const {
    const std::string name = classname.value_or("None");
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(dot + 1);
}

void TestSuite::get_tr(TestResult& tr) const {
    // The reference matters: the tally stores the record's address, and a loop copy would leave it
    // dangling.
    for (const TestCase& record : records_) record.run(tr);
}

void TestSuite::drop_texts() {
    // The records themselves stay, so tally entries remain valid and keep their own copies of the
    // text. Type and message survive, but alltext and stdall no longer give the dropped parts.
    for (TestCase& record : records_) {
        record.trace.reset();
        record.stdout_.reset();
        record.stderr_.reset();
        record.outcomes.clear();
        record.outcomes.shrink_to_fit();
    }
}

const std::string* TestSuite::property(std::string_view key) const {
    // The map is keyed by std::string without string_view lookup, so the key is copied. The result
    // points into `properties`; a property with an empty value gives a non-null pointer.
    auto it = properties.find(std::string(key));
    return it == properties.end() ? nullptr : &it->second;
}

void TestResult::addError(const TestCase& test, const OptText& type, const OptText& text) {
    errors.emplace_back(&test, _exc_info_to_string(type, text));
}

void TestResult::addFailure(const TestCase& test, const OptText& type, const OptText& text) {
    failures.emplace_back(&test, _exc_info_to_string(type, text));
}

std::string TestResult::_exc_info_to_string(const OptText& type, const OptText& text) {
    return join_filled({&type, &text}, ": ");
}

}  // namespace korvex::log::commands::parser
