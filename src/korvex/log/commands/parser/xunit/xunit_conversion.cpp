// Turning the suites and tallies of one xUnit document into the result mapping.
#include <cmath>
#include <stdexcept>

#include "korvex/log/commands/archive/archive_base.hpp"
#include "korvex/log/commands/parser/xunit/xunit_output_log.hpp"
#include "korvex/log/commands/parser/xunit/xunit_reader.hpp"
#include "korvex/log/commands/parser/xunit/xunit_section_text.hpp"
#include "runtime/error.hpp"
#include "runtime/text/format.hpp"
#include "runtime/text/utf8.hpp"
#include "runtime/text/whitespace.hpp"

namespace korvex::log::commands::parser {

using runtime::Map;
using runtime::Value;

namespace {

constexpr const char* kZeroTime = "00:00:00";

// The runtime's int() of a text: white space around, a sign, ASCII digits.
int64_t whole_number(const std::string& text) {
    std::string_view s = runtime::text::strip(text);
    const bool negative = !s.empty() && s[0] == '-';
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    int64_t value = 0;
    bool ok = !s.empty();
    for (char c : s) {
        if (c < '0' || c > '9' || value > (INT64_MAX - (c - '0')) / 10) {
            ok = false;
            break;
        }
        value = value * 10 + (c - '0');
    }
    if (!ok) throw runtime::ValueError(runtime::text::format("invalid literal for int() with base 10: '{}'", text));
    return negative ? -value : value;
}

std::optional<int64_t> counter(const OptText& text) {
    if (!text) return std::nullopt;
    return whole_number(*text);
}

Value duration_text(const std::optional<Duration>& d) { return d && !d->empty() ? Value(d->text()) : Value(kZeroTime); }

Value text_or_null(const OptText& t) { return t ? Value(*t) : Value(); }

// The first white-space separated token of a "script" value; IndexError when there is none.
std::string first_token(const std::string& value) {
    const std::string_view s = runtime::text::lstrip(value);
    size_t pos = 0;
    while (pos < s.size()) {
        const size_t start = pos;
        auto cp = runtime::text::decode_next(s, pos);
        if (!cp) {
            pos = start + 1;  // an invalid byte is no blank
            continue;
        }
        if (runtime::text::is_space(*cp)) return std::string(s.substr(0, start));
    }
    if (s.empty()) throw std::out_of_range("list index out of range");
    return std::string(s);
}

std::string base_name(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string dir_name(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    std::string head = path.substr(0, slash + 1);
    if (head.find_first_not_of('/') != std::string::npos) {
        while (!head.empty() && head.back() == '/') head.pop_back();
    }
    return head;
}

// The keys every section ends with, in this order: its description, where it hangs, its source,
// and the next record number as `sequence_number` and, as text, `id`.
void append_common(Map& section, const char* description, Value parent_id, Value parents, const std::string& source,
                   int64_t& sequence_number) {
    section.append("description", description);
    section.append("parent_id", std::move(parent_id));
    section.append("parents", std::move(parents));
    section.append("source_file", source);
    section.append("source_line", 0);
    section.append("sequence_number", ++sequence_number);
    section.append("id", std::to_string(sequence_number));
    section.append("steps", XunitReader::BLANK);
}

}  // namespace

struct XunitReader::LogPlace {
    Value file;
    int64_t start = 0;
    int64_t size = -1;
};

XunitReader::LogPlace XunitReader::place_log(const TestSuite& suite, const std::string& text, bool own) {
    // A suite that names its task log keeps it for its sections, except a test case with texts
    // of its own (why it failed, what it wrote): the task log would hide them.
    const std::string* log = suite.property("log");
    if (log && !(own && !text.empty())) return {Value(*log), 0, -1};
    if (text.empty() || !output_log_) return {Value(BLANK), 0, -1};
    auto [start, size] = output_log_->append(text);
    return {Value(output_log_->path().string()), start, size};
}

std::filesystem::path XunitReader::output_log_path() {
    if (output_log_path_.empty()) output_log_path_ = archive->own_dir() / OUTPUT_LOG;
    return output_log_path_;
}

Value XunitReader::_init_summary() {
    Value summary = Value::new_map();
    Map& m = summary.as_map();
    for (const char* key : {"error", "fail", "skip", "pass", "never_ran", "block", "passx", "unknown", "total_tasks",
                            "applicable_tasks"}) {
        m.set(key, 0);
    }
    return summary;
}

void XunitReader::organize_result(const RootAttributes& root, std::vector<SuitePair>& test_suites_obj,
                                  const std::string& _format) {
    Map& out = results.as_map();
    out.set("summary", _organize_summary(root, test_suites_obj));
    out.set("meta", _organize_meta(root, test_suites_obj, _format));
    _organize_scripts(test_suites_obj);
}

void XunitReader::Counts::add(const TestResult& tally) {
    runs += tally.testsRun;
    errors += static_cast<int64_t>(tally.errors.size());
    failures += static_cast<int64_t>(tally.failures.size());
    skips += static_cast<int64_t>(tally.skipped.size());
    if (tally.seconds && std::isfinite(*tally.seconds)) {
        seconds += *tally.seconds;
        timed = true;
    }
}

Value XunitReader::_organize_summary(const RootAttributes& root, const std::vector<SuitePair>& test_suites_obj) {
    Counts counts;
    for (const auto& pair : test_suites_obj) counts.add(pair.second);
    return summary_of(root, counts);
}

Value XunitReader::summary_of(const RootAttributes& root, const Counts& counts) {
    Value summary = _init_summary();
    Map& m = summary.as_map();
    const int64_t runs = counts.runs;
    int64_t errors = counts.errors, failures = counts.failures, skips = counts.skips;
    int64_t total = runs;
    if (root.tests) {
        const int64_t tests = whole_number(*root.tests);
        const auto root_errors = counter(root.errors);
        const auto root_failures = counter(root.failures);
        std::optional<int64_t> root_skips = counter(root.skip);
        if (!root_skips && root.skipped) {
            try {
                // CTest counts its disabled tests apart from the skipped ones; both are skips here.
                root_skips = whole_number(*root.skipped) + (root.disabled ? whole_number(*root.disabled) : 0);
            } catch (const runtime::ValueError&) {
                // an unreadable extra counter is left to the suites
            }
        }
        // Producers disagree on what `tests` counts (Boost.Test leaves skipped cases out):
        // the root's counters stand only when they describe the test cases in the file.
        if (tests == runs) {
            total = tests;
            errors = root_errors.value_or(errors);
            failures = root_failures.value_or(failures);
            skips = root_skips.value_or(skips);
        }
    }
    m.set("total_tasks", total);
    m.set("error", errors);
    m.set("fail", failures);
    m.set("skip", skips);
    m.set("applicable_tasks", total);
    m.set("pass", total - errors - failures - skips);
    return summary;
}

Value XunitReader::_organize_meta(const RootAttributes& root, const std::vector<SuitePair>& test_suites_obj,
                                  const std::string& _format) {
    std::vector<const TestSuite*> suites;
    suites.reserve(test_suites_obj.size());
    Counts counts;
    for (const auto& pair : test_suites_obj) {
        suites.push_back(&pair.first);
        counts.add(pair.second);
    }
    std::vector<std::string> warnings;
    Value meta = meta_of(root, suites, counts, _format, warnings);
    warn(warnings);
    return meta;
}

Value XunitReader::meta_of(const RootAttributes& root, const std::vector<const TestSuite*>& suites,
                           const Counts& counts, const std::string& _format, std::vector<std::string>& warnings) {
    Value meta = Value::new_map();
    Map& m = meta.as_map();
    m.set("suite_name", BLANK);
    m.set("result_id", result_id);
    m.set("result_format", _format);
    m.set("submitter", BLANK);
    m.set("testbed", BLANK);
    m.set("run_time", kZeroTime);
    m.set("start_time", Value());
    m.set("stop_time", Value());
    m.set("tovk_tree", BLANK);
    m.set("exec_host", BLANK);
    m.set("archive_location", archive->file.string());
    m.set("job", m.at("suite_name"));
    m.set("related_id", related_id);
    m.set("component", component);
    m.set("branch", branch);
    m.set("created_by", created_by);
    m.set("meta_info", meta_info);
    std::string problem;
    if (root.time) {
        // A zero time prints as such here; only a not-a-number time keeps the default.
        const auto run_time = lenient_timedelta(root.time, problem);
        if (run_time) m.set("run_time", run_time->text());
        if (!problem.empty())
            warnings.push_back(runtime::text::format("The results' time '{}' is unreadable ({}); the suites' times are summed",
                                                     *root.time, problem));
    }
    if ((!root.time || !problem.empty()) && counts.timed) {
        // pytest and PHPUnit give no time for the whole run: it is the suites' together.
        std::string unused;
        const auto sum = lenient_timedelta(std::to_string(counts.seconds), unused);
        if (sum) m.set("run_time", sum->text());
    }
    for (const TestSuite* each : suites) {
        const TestSuite& suite = *each;
        const Value& start = m.at("start_time");
        if ((start.is_null() || !runtime::truthy(start)) && suite.timestamp && !suite.timestamp->empty()) {
            m.set("start_time", *suite.timestamp);
        }
        if (const std::string* submitter = suite.property("submitter"); submitter && !runtime::truthy(m.at("submitter"))) {
            m.set("submitter", *submitter);
        }
        if (const std::string* stop = suite.property("stop_time")) m.set("stop_time", *stop);
    }
    return meta;
}

void XunitReader::_organize_scripts(std::vector<SuitePair>& test_suites_obj) {
    Value scripts = Value::new_list();
    results.as_map().set("scripts", scripts);
    ScopedOutputLog log(output_log_path(), output_log_);
    for (SuitePair& pair : test_suites_obj) scripts.as_list().push_back(convert_script(pair));
    log.commit();
}

Value XunitReader::convert_script(SuitePair& pair) {
    Value script = Value::new_map();
    Map& s = script.as_map();
    s.set("meta", _parse_script_meta(pair));
    s.set("sections", _parse_script_sections(pair));
    pair.first.drop_texts();
    s.set("summary", _parse_script_summary(pair));
    return script;
}

Value XunitReader::_parse_script_meta(const SuitePair& script) {
    const TestSuite& suite = script.first;
    Value meta = Value::new_map();
    Map& m = meta.as_map();
    m.set("task_id", text_or_null(suite.name));
    if (const std::string* value = suite.property("script")) {
        const std::string token = first_token(*value);
        m.set("name", base_name(token));
        m.set("path", dir_name(token));
    } else {
        m.set("path", BLANK);
        m.set("name", BLANK);
    }
    return meta;
}

Value XunitReader::_parse_script_sections(const SuitePair& script) {
    // Named references, not a structured binding: clang 14 (the fuzz build) cannot capture one
    // in the lambda below.
    const auto& suite = script.first;
    const auto& tally = script.second;
    Value sections = Value::new_list();
    const std::string* script_property = suite.property("script");
    const std::string source = script_property ? first_token(*script_property) : BLANK;
    const std::string* stop_time = suite.property("stop_time");

    const LogPlace suite_log = place_log(suite, section_text(std::nullopt, suite.stdout_, suite.stderr_), false);
    // Records are built key by key into maps made with their final size.
    Value head = Value::new_map(18);
    Map& h = head.as_map();
    h.append("start_time", text_or_null(suite.timestamp));
    h.append("stop_time", stop_time ? Value(*stop_time) : Value());
    h.append("run_time", duration_text(tally.time));
    h.append("section_name", script_property ? base_name(source) : BLANK);
    h.append("log_file", suite_log.file);
    h.append("section_id", text_or_null(suite.name));
    h.append("section_type", "testscript");
    h.append("log_start", suite_log.start);
    h.append("log_size", suite_log.size);
    h.append("result", BLANK);
    append_common(h, "Test Suite Section", Value(), Value::new_list(), source, _sequence_number);
    // Where the sections of the suite and of each nested suite hang: the id and the parents.
    struct Parent {
        Value id;
        runtime::List parents;
    };
    const Parent top{h.at("id"), runtime::List{Value(_sequence_number)}};
    sections.as_list().push_back(std::move(head));

    std::vector<Parent> nested;
    nested.reserve(suite.nested.size());
    // The nested suites that begin before the record at `position`, each a section of its own
    // so that its test cases (two classes' `testOne`) can be told apart.
    auto open_nested = [&](size_t position) {
        while (nested.size() < suite.nested.size() && suite.nested[nested.size()].first_record <= position) {
            const NestedSuite& inner = suite.nested[nested.size()];
            const Parent& parent = inner.parent >= 0 ? nested[static_cast<size_t>(inner.parent)] : top;
            const LogPlace log = place_log(suite, std::string(), false);
            Value section = Value::new_map(18);
            Map& n = section.as_map();
            n.append("start_time", text_or_null(inner.timestamp));
            n.append("stop_time", Value());
            n.append("run_time", duration_text(inner.time));
            n.append("section_name", inner.name ? *inner.name : BLANK);
            n.append("log_file", log.file);
            n.append("section_id", text_or_null(inner.name));
            n.append("section_type", "testsuite");
            n.append("log_start", log.start);
            n.append("log_size", log.size);
            n.append("result", BLANK);
            append_common(n, "Test Suite Section", parent.id, Value(parent.parents), source, _sequence_number);
            runtime::List parents = parent.parents;
            parents.push_back(Value(_sequence_number));
            nested.push_back({n.at("id"), std::move(parents)});
            sections.as_list().push_back(std::move(section));
        }
    };

    size_t position = 0;
    for (const TestCase& record : suite) {
        open_nested(position++);
        const Parent& parent = record.nested >= 0 && static_cast<size_t>(record.nested) < nested.size()
                                   ? nested[static_cast<size_t>(record.nested)]
                                   : top;
        // A test case shows its own texts whatever its outcome: why it did not pass, then what it
        // wrote. A passing one without output adds nothing, which keeps the log small for the
        // usual report of mostly silent passing tests.
        const bool wrote = wrote_output(record);
        const LogPlace log =
            place_log(suite,
                      record.success() ? (wrote ? section_text(std::nullopt, record.stdout_, record.stderr_) : std::string())
                                       : section_text(outcome_text(record), record.stdout_, record.stderr_),
                      record.failed() || record.errored() || wrote);
        std::optional<Reason> reason = record.success() ? std::nullopt : reason_of(record);
        const bool cut = reason && reason->cut;
        Value section = Value::new_map(cut ? 20 : 19);  // 100k records: no room left over
        Map& c = section.as_map();
        c.append("start_time", Value());
        c.append("stop_time", Value());
        c.append("run_time", duration_text(record.time));
        c.append("section_name", record.methodname);
        c.append("section_id", record.methodname);
        c.append("section_type", "testcase");
        c.append("log_file", log.file);
        c.append("log_start", log.start);
        c.append("log_size", log.size);
        c.append("result", record.success() ? std::string("passed") : record.result);
        if (reason) c.append("result_reason", std::move(reason->text));
        if (cut) c.append("result_reason_cut", true);
        append_common(c, "Test Case Section", parent.id, Value(parent.parents), source, _sequence_number);
        sections.as_list().push_back(std::move(section));
    }
    open_nested(SIZE_MAX);
    return sections;
}

Value XunitReader::_parse_script_summary(const SuitePair& script) {
    const TestResult& tally = script.second;
    Value summary = _init_summary();
    Map& m = summary.as_map();
    m.set("error", static_cast<int64_t>(tally.errors.size()));
    m.set("fail", static_cast<int64_t>(tally.failures.size()));
    m.set("skip", static_cast<int64_t>(tally.skipped.size()));
    m.set("total_tasks", tally.testsRun);
    m.set("applicable_tasks", tally.testsRun);
    m.set("pass", tally.testsRun - m.at("error").as_int() - m.at("fail").as_int() - m.at("skip").as_int());
    return summary;
}

}  // namespace korvex::log::commands::parser
