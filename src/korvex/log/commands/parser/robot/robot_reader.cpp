// Loading output.xml, the job meta, the script entries and the statistics-based summaries.
#include "korvex/log/commands/parser/robot/robot_reader.hpp"

#include <charconv>

#include "korvex/log/commands/archive/archive_base.hpp"
#include "korvex/log/commands/parser/robot/robot_stream.hpp"
#include "korvex/log/commands/parser/robot/robot_time.hpp"
#include "runtime/error.hpp"

namespace korvex::log::commands::parser {

using runtime::Value;

namespace {

// All counters start at 0, so a summary has every key even when no stat matches; set_counts and
// set_totals overwrite only the pass, fail and total figures.
Value new_summary() {
    Value summary = Value::new_map();
    for (const char* key : {"abort", "applicable_tasks", "block", "error", "fail", "never_ran", "pass", "passx",
                            "skip", "total_tasks", "unknown"})
        summary[key] = 0;
    return summary;
}

// The reference points into the element, so it must not outlive it.
const std::string& required(const RobotElement& element, std::string_view name) {
    const std::string* value = element.attribute(name);
    if (!value) throw runtime::KeyError("'" + std::string(name) + "'");
    return *value;
}

// A count attribute as a decimal integer (surrounding blanks allowed).
int64_t count(const RobotElement& stat, std::string_view name) {
    const std::string& text = required(stat, name);
    size_t begin = text.find_first_not_of(" \t\n\r");
    size_t end = text.find_last_not_of(" \t\n\r");
    int64_t value = 0;
    // Text that is empty or only blanks has no first character and goes straight to the error.
    if (begin != std::string::npos) {
        const char* first = text.data() + begin;
        // from_chars does not accept a leading plus, so it is stepped over; a lone "+" then leaves
        // nothing to parse and is refused.
        if (*first == '+') ++first;
        const char* last = text.data() + end + 1;
        auto [stop, error] = std::from_chars(first, last, value);
        // The number must fill the trimmed text: " 12 " gives 12, while "12x" stops early and
        // throws.
        if (error == std::errc() && stop == last && first != last) return value;
    }
    throw runtime::ValueError("invalid literal for int() with base 10: '" + text + "'");
}

void set_counts(Value& summary, const RobotElement& stat) {
    summary["pass"] = count(stat, "pass");
    summary["fail"] = count(stat, "fail");
}

void set_totals(Value& summary) {
    // Works on the pass and fail already in the summary, so it must follow set_counts: 3 passed
    // and 1 failed give 4 for both totals.
    summary["total_tasks"] = summary.at("pass").as_int() + summary.at("fail").as_int();
    const Value total = summary.at("total_tasks");
    summary["applicable_tasks"] = total;
}

const RobotElement& statistics_of(const RobotElement& root) {
    const RobotElement* statistics = root.first("statistics");
    if (!statistics) throw runtime::ValueError("output.xml has no statistics element");
    return *statistics;
}

}  // namespace

RobotElement RobotReader::get_root() { return load_robot_output(archive_file("output.xml")); }

runtime::aio::Task<std::shared_ptr<BaseResultsParser>> RobotReader::parse() {
    auto self = shared_from_this();  // alive across the load
    // The task captures this plain pointer; self, held in the coroutine, keeps the object alive
    // while the load runs elsewhere.
    RobotReader* reader = this;
    // The records are built as the file streams by when that settles them; else from the tree.
    struct Loaded {
        RobotElement root;
        std::optional<std::vector<Value>> sections;
        std::shared_ptr<const RobotMessageIndex> index;
    };
    // The sequence number is captured by value before the load starts, so the load does not read
    // the member.
    auto load = [reader, first = _sequence_number] {
        const runtime::fs::FileAt output = reader->archive_file("output.xml");
        // When streaming gives no result, the file is read again as a tree, and the empty sections
        // tell parse_job to build the records itself.
        if (auto streamed = stream_robot_records(output, first))
            return Loaded{std::move(streamed->root), std::move(streamed->sections), std::move(streamed->message_index)};
        return Loaded{reader->get_root(), std::nullopt, nullptr};
    };
    Loaded loaded = co_await runtime::aio::offload_cpu(std::move(load));
    _parse_job_info(loaded.root, "robot");
    // The records are moved out of loaded here, so loaded.sections must not be read afterwards.
    parse_job(loaded.root, loaded.sections ? &*loaded.sections : nullptr);
    _parse_job_summary(loaded.root);
    // Has to be taken over before loaded is reset on the next step, and is null after the tree
    // path.
    message_index = std::move(loaded.index);
    loaded = Loaded{};  // the section index can reuse its memory
    co_return parse_base().shared_from_this();
}

void RobotReader::_parse_job_info(const RobotElement& root_element, const std::string& _format) {
    Value meta = Value::new_map();
    // With several top-level suites the job takes its name from the first; with none it is an
    // empty string.
    meta["suite_name"] = _get_attrib(root_element, "suite", "name");
    meta["result_id"] = result_id;
    meta["result_format"] = _format;
    meta["submitter"] = BLANK;
    meta["testbed"] = BLANK;
    // A missing status gives empty text for both times, but a status that lacks either attribute
    // throws KeyError.
    const std::string start = _get_attrib(root_element, "suite/status", "starttime");
    const std::string stop = _get_attrib(root_element, "suite/status", "endtime");
    meta["start_time"] = robot_time::to_datetime_text(start);
    meta["stop_time"] = robot_time::to_datetime_text(stop);
    meta["run_time"] = robot_time::to_duration_text(start, stop);
    meta["tovk_tree"] = BLANK;
    meta["exec_host"] = BLANK;
    meta["archive_location"] = archive->file.string();
    const Value job = meta.at("suite_name");  // a copy: adding a key may move the entries
    meta["job"] = job;
    meta["related_id"] = related_id;
    meta["component"] = component;
    meta["branch"] = branch;
    meta["created_by"] = created_by;
    meta["meta_info"] = meta_info;
    // Stored last, so an error in a time or an attribute leaves no half-filled meta in the
    // results.
    results["meta"] = meta;
}

void RobotReader::_parse_job(const RobotElement& root_element) { parse_job(root_element, nullptr); }

// When given, streamed must hold one list of records for each top-level suite in the same order,
// because it is indexed by the suite's position without a check.
void RobotReader::parse_job(const RobotElement& root_element, std::vector<Value>* streamed) {
    const auto suites = root_element.query("suite");
    // Fetched before the results are touched, so a file without statistics throws before a scripts
    // entry is set.
    const RobotElement& statistics = statistics_of(root_element);
    Value scripts = Value::new_list();
    results["scripts"] = scripts;
    for (size_t i = 0; i < suites.size(); ++i) {
        const RobotElement* suite = suites[i];
        Value entry = Value::new_map();
        entry["meta"] = _parse_script_info(*suite);
        if (streamed) {
            // The streamed records did not advance the member, so their number is added here: 1
            // with 5 records becomes 6. The size must be read before the list is moved away.
            _sequence_number += static_cast<int64_t>((*streamed)[i].size());
            entry["sections"] = std::move((*streamed)[i]);
        } else {
            entry["sections"] = _parse_script(*suite);
        }
        // The suite's id links it to its line in the statistics; a suite without one ends the
        // parse with KeyError.
        entry["summary"] = _parse_script_summary(statistics, required(*suite, "id"));
        scripts.as_list().push_back(entry);
    }
}

Value RobotReader::_parse_script_info(const RobotElement& script_element) {
    Value meta = Value::new_map();
    meta["task_id"] = required(script_element, "id");
    meta["name"] = required(script_element, "name");
    // A suite that rebot combined from several outputs has no source of its own.
    const std::string* source = script_element.attribute("source");
    meta["path"] = source ? *source : BLANK;
    return meta;
}

void RobotReader::_parse_job_summary(const RobotElement& element) {
    results["summary"] = _parse_summary(statistics_of(element));
}

Value RobotReader::_parse_summary(const RobotElement& element) {
    Value summary = new_summary();
    const RobotElement* total = element.first("total");
    if (!total) throw runtime::ValueError("output.xml statistics have no total element");
    for (const RobotElement& stat : total->children) {
        // The text must match exactly. If no stat has it, the counters stay 0 and the totals
        // become 0 as well.
        if (stat.text && *stat.text == "All Tests") {
            set_counts(summary, stat);
            break;
        }
    }
    set_totals(summary);
    return summary;
}

// Takes the statistics element and picks the first suite stat whose id equals the script's: for
// "s1" with pass 3 and fail 1 the total is 4.
Value RobotReader::_parse_script_summary(const RobotElement& element, const std::string& id) {
    Value summary = new_summary();
    for (const RobotElement* stat : element.query("suite/stat")) {
        // Stats are checked in order, so one without an id throws KeyError if it comes before the
        // match, but is not looked at after it.
        if (required(*stat, "id") == id) {
            set_counts(summary, *stat);
            break;
        }
    }
    // Runs without a match too, which leaves a summary of zeros instead of an error.
    set_totals(summary);
    return summary;
}

std::string RobotReader::_get_attrib(const RobotElement& element, std::string_view path, std::string_view attrib,
                                     const std::string& fallback) {
    // The path is followed through all matches of each step, so "suite/status" finds the status of
    // the first suite that has one, not necessarily that of the first suite.
    const RobotElement* match = element.first(path);
    if (!match) return fallback;
    const std::string& value = required(*match, attrib);
    return value.empty() ? fallback : value;
}

std::string RobotReader::_get_text(const RobotElement& element, std::string_view path, const std::string& fallback) {
    const RobotElement* match = element.first(path);
    // Text that is absent and text that is present but empty both lead to the fallback.
    if (match && match->text && !match->text->empty()) return *match->text;
    return fallback;
}

std::string RobotReader::result_word(const std::string& status) {
    // Compared exactly, case included, so "SKIP" and "Pass" come back as they are.
    if (status == "PASS") return "passed";
    if (status == "FAIL") return "failed";
    return status;
}

}  // namespace korvex::log::commands::parser
