/*
 * Reads a device-clean YAML document into the result form shared by the parsers: job meta, scripts
 * with flat section lists, and summaries. The load runs off the loop thread; the loaded tree is
 * then walked from job to task, device and step, with the parent's numbers handed down. Records
 * draw their numbers from one job-wide counter during this walk, so a parent has to be numbered
 * before its children are built. Missing data in a job, task or device ends the parse with an
 * error, while a damaged step costs at most that step.
 */
#include "korvex/log/commands/parser/device_clean/purgola_reader.hpp"

#include "korvex/log/commands/archive/archive_base.hpp"
#include "runtime/error.hpp"
#include "runtime/logging/logging.hpp"
#include "runtime/text/format.hpp"
#include "runtime/yaml/yaml.hpp"

namespace korvex::log::commands::parser {

using runtime::Map;
using runtime::Value;

namespace {

runtime::logging::Logger& logger() {
    return runtime::logging::get_logger("korvex.log.commands.parser.purgola_reader");
}

// The gate for required nodes: at() goes through it, so a scalar or list where a mapping belongs
// raises a TypeError that names the kind found.
const Map& mapping(const Value& node) {
    if (!node.is_map())
        throw runtime::TypeError(std::string("expected a mapping, got '") + runtime::type_name(node) + "'");
    return node.as_map();
}

// node[key]: TypeError when the node is no mapping, KeyError when the key is absent.
const Value& at(const Value& node, std::string_view key) { return mapping(node).at(key); }

// The named children of a `tasks` or `devices` node, in document order. An empty list or text
// names none; anything else that is not a mapping cannot be walked by name.
const Map& named_children(const Value& node) {
    // Static because the function returns a reference, which must still be valid after the call.
    static const Map kNone;
    if (node.is_map()) return node.as_map();
    // A null node is neither list nor text, so it falls through to the TypeError, as does a list
    // or text with content.
    if ((node.is_list() || node.is_text()) && node.size() == 0) return kNone;
    throw runtime::TypeError(std::string("expected a mapping of names, got '") + runtime::type_name(node) + "'");
}

// Starts the counters at zero, so those the document has no value for, such as "block" or "skip",
// are still present in the summary.
Value new_summary() {
    Value summary = Value::new_map();
    for (const char* key : {"abort", "applicable_tasks", "block", "error", "fail", "never_ran", "pass", "passx",
                            "skip", "total_tasks", "unknown"})
        summary[key] = 0;
    return summary;
}

// Checks the kind before the script summary adds two counts together, so that a text count is
// reported under its key instead of reaching the addition.
const Value& count(const Value& node, std::string_view key) {
    const Value& v = at(node, key);
    if (!v.is_number())
        throw runtime::TypeError(runtime::text::format("count '{}' is not a number: {}", key, runtime::repr(v)));
    return v;
}

}  // namespace

Value PurgolaReader::get_yaml_data() {
    return runtime::yaml::load_file(archive_file("CleanResultsDetails.yaml"));
}

runtime::aio::Task<std::shared_ptr<BaseResultsParser>> PurgolaReader::parse() {
    auto self = shared_from_this();  // alive across the load
    PurgolaReader* reader = this;
    // The lambda holds a plain pointer; self, kept in the coroutine frame, is what keeps the
    // reader alive while the worker uses it.
    auto load = [reader] { return reader->get_yaml_data(); };
    Value document = co_await runtime::aio::offload_cpu(std::move(load));
    // The job info comes first, so a document without "initinfo" fails here before a task is read
    // or a section number drawn.
    _parse_job_info(document, "purgola");
    _parse_job(document);
    _parse_job_summary(document);
    co_return parse_base().shared_from_this();
}

void PurgolaReader::_parse_job_info(const Value& dataMap, const std::string& _format) {
    const Value& initinfo = at(dataMap, "initinfo");
    Value meta = Value::new_map();
    meta["suite_name"] = BLANK;
    // An id given to the reader wins over the document's, and "resultid" is then not looked up, so
    // it may be missing in that case.
    meta["result_id"] = !result_id.empty() ? Value(result_id) : at(initinfo, "resultid");
    meta["result_format"] = _format;
    const Value& submitter = at(initinfo, "submitter");
    // The submitter key must exist, though an empty value becomes BLANK; the user and testbed keys
    // below may be missing altogether.
    meta["submitter"] = runtime::truthy(submitter) ? submitter : Value(BLANK);
    meta["user"] = mapping(initinfo).get("user", BLANK);
    meta["cli"] = at(initinfo, "cli");
    meta["start_time"] = at(dataMap, "starttime");
    meta["stop_time"] = at(dataMap, "stoptime");
    meta["run_time"] = at(dataMap, "runtime");
    meta["testbed"] = mapping(initinfo).get("testbed_name", BLANK);
    meta["tovk_tree"] = BLANK;
    meta["exec_host"] = at(initinfo, "host");
    finish_job_meta(meta);
}

// Fills the scripts of the result, one entry per task in document order. An entry is appended
// after its meta, sections and summary are built, so a task that raises adds no half-made entry.
void PurgolaReader::_parse_job(const Value& dataMap) {
    const Value* tasks = dataMap.find("tasks");
    if (!tasks) {
        // A document without tasks is its own one task, named after its testbed when it has one.
        Value name = "__dummy_testbed";
        // When called from parse, "initinfo" is known to exist by now; the test matters to a
        // direct call.
        if (const Value* initinfo = dataMap.find("initinfo")) {
            const Value* testbed = initinfo->find("testbed_name");
            if (testbed && runtime::truthy(*testbed)) name = *testbed;
        }
        // The task keeps its loaded name (a number stays a number).
        Value scripts = Value::new_list();
        // The list is stored before it is filled. This depends on list values sharing their
        // storage: with a copy here, the entry appended below would be missing from the result.
        results["scripts"] = scripts;
        Value entry = Value::new_map();
        entry["meta"] = _parse_script_info(name);
        // The whole document stands in for the task, so it must itself have the keys of a task,
        // such as "logfile", "result" and "devices".
        entry["sections"] = _parse_script(name, dataMap);
        entry["summary"] = _parse_script_summary(dataMap);
        scripts.as_list().push_back(entry);
        return;
    }
    Value scripts = Value::new_list();
    results["scripts"] = scripts;
    for (const auto& [name, task] : named_children(*tasks)) {
        Value entry = Value::new_map();
        entry["meta"] = _parse_script_info(name);
        entry["sections"] = _parse_script(name, task);
        entry["summary"] = _parse_script_summary(task);
        scripts.as_list().push_back(entry);
    }
}

Value PurgolaReader::_parse_script_info(const Value& script) {
    Value meta = Value::new_map();
    meta["task_id"] = script;
    meta["name"] = script;
    meta["path"] = BLANK;
    return meta;
}

// Builds the flat list of one task: its own record, then for each device the device record
// followed by its steps. The nesting survives only in parent_id and parents.
Value PurgolaReader::_parse_script(const Value& task_id, const Value& task) {
    const Value& logfile = at(task, "logfile");
    Value record = Value::new_map();
    record["start_time"] = at(task, "starttime");
    record["stop_time"] = at(task, "stoptime");
    record["run_time"] = at(task, "runtime");
    record["section_name"] = task_id;
    record["section_id"] = task_id;
    record["section_type"] = "testscript";
    record["log_file"] = at(logfile, "name");
    record["log_start"] = at(logfile, "begin");
    record["log_size"] = at(logfile, "size");
    record["log_start_line"] = at(logfile, "begin_lines");
    record["log_size_line"] = at(logfile, "size_lines");
    record["result"] = at(task, "result");
    record["description"] = BLANK;
    // A task is the root of its sections: a null parent and an empty parents list.
    record["parent_id"] = Value();
    record["parents"] = Value::new_list();
    record["source_file"] = BLANK;
    record["source_line"] = 0;
    // Must come before the device loop, which reads the sequence_number and id stored here.
    // Drawing the task's number first also makes the numbers follow the order of the list.
    number(record);

    Value sections = Value::new_list();
    sections.as_list().push_back(record);
    for (const auto& [name, device] : named_children(at(task, "devices"))) {
        // A fresh list for each device, holding the task's number: a task numbered 7 gives its
        // devices [7].
        Value parents = runtime::List{record.at("sequence_number")};
        Value device_sections = _parse_testcase(name, device, record.at("id"), parents);
        for (const Value& s : device_sections.as_list()) sections.as_list().push_back(s);
    }
    return sections;
}

Value PurgolaReader::_parse_testcase(const Value& device_id, const Value& device, const Value& parent,
                                     const Value& parents) {
    return _parse_section(device_id, device, parent, "testcase", parents);
}

// Returns the device's record first and its usable steps after it. A missing required key of the
// device itself raises, unlike one of a step.
Value PurgolaReader::_parse_section(const Value& device_id, const Value& element, const Value& parent,
                                    const std::string& section_type, const Value& parents) {
    Value record = Value::new_map();
    record["parent_id"] = parent;
    record["start_time"] = at(element, "starttime");
    record["stop_time"] = at(element, "stoptime");
    record["run_time"] = at(element, "runtime");
    record["result"] = at(element, "result");
    record["parents"] = parents;
    // The steps below take this record's id and sequence_number, so the number must be drawn
    // before the loop.
    number(record);
    const Value info = _parse_init_info(device_id, element, section_type);
    // The merge overwrites keys of the same name. The two key sets are disjoint now; a key added
    // to the init info must not repeat one set above, nor id or sequence_number.
    for (const auto& [key, value] : info.as_map()) record[key] = value;

    Value out = Value::new_list();
    out.as_list().push_back(record);
    // A `steps` value that is not a mapping (null, a list of steps) gives a device without steps.
    const Value steps = mapping(element).get("steps", Value::new_map());
    if (!steps.is_map()) return out;
    for (const auto& [step_id, step] : steps.as_map()) {
        Value step_record = _parse_step_info(step_id, step, record);
        // An empty record means that the step was no mapping, or had no "name" or no "starttime".
        // It is dropped without a warning, whereas a step that has these but lacks "result"
        // reaches the warning below.
        if (!runtime::truthy(step_record)) continue;
        if (!step_record.contains("id")) {
            // Cut short before its number: it cannot be indexed, and one such step must not
            // make the whole archive unreadable.
            logger().warning(runtime::text::format("Step {} of device {} is incomplete and left out",
                                                   step_id, runtime::str(device_id)));
            continue;
        }
        out.as_list().push_back(step_record);
    }
    return out;
}

// The order of the statements decides what a damaged step keeps, since the first failing lookup
// ends the reading. An assignment evaluates its right side first, so a failing lookup does not
// leave an empty key behind; the caller's test for an empty record relies on that.
Value PurgolaReader::_parse_step_info(const Value& /*step_id*/, const Value& element, const Value& parent_dict) {
    Value record = Value::new_map();
    try {
        // Read first but stored only after numbering, so a step that has a name and nothing else
        // still gives an empty record.
        const Value name = at(element, "name");
        record["start_time"] = at(element, "starttime");
        record["stop_time"] = at(element, "stoptime");
        record["run_time"] = at(element, "runtime");
        record["result"] = at(element, "result");
        // Drawn after the times and the result are read, so a step that lacks one of them uses up
        // no number. From here on the record has an id and the caller keeps it, even when
        // "logfile" is missing.
        number(record);
        record["section_name"] = name;
        record["section_id"] = name;
        record["parent_id"] = parent_dict.at("id");
        Value parents = Value::new_list();
        // Copied item by item into a new list, so that appending the device's number leaves the
        // device's own parents alone: [7] and device 8 give the step [7, 8].
        for (const Value& p : parent_dict.at("parents").as_list()) parents.as_list().push_back(p);
        parents.as_list().push_back(parent_dict.at("sequence_number"));
        record["parents"] = parents;
        const Value& logfile = at(element, "logfile");
        record["log_file"] = at(logfile, "name");
        record["log_start"] = at(logfile, "begin");
        record["log_size"] = at(logfile, "size");
        record["log_line_start"] = at(logfile, "begin_lines");
        record["log_line_size"] = at(logfile, "size_lines");
        record["source_file"] = BLANK;
        record["source_line"] = BLANK;
        // Set last, so a step with this type was read to its end, and a partial one has no
        // section_type.
        record["section_type"] = "step";
    } catch (const runtime::Error&) {
        // A step cut short keeps what was read.
    }
    return record;
}

// The identity and log range of a device. It sets no times, result or number, which the caller
// puts in the record itself.
Value PurgolaReader::_parse_init_info(const Value& device_id, const Value& element, const std::string& section_type) {
    const Value& logfile = at(element, "logfile");
    Value info = Value::new_map();
    info["section_id"] = device_id;
    info["section_name"] = device_id;
    info["section_type"] = section_type;
    info["description"] = BLANK;
    info["log_file"] = at(logfile, "name");
    info["log_start"] = at(logfile, "begin");
    info["log_size"] = at(logfile, "size");
    info["log_start_line"] = at(logfile, "begin_lines");
    info["log_size_line"] = at(logfile, "size_lines");
    info["source_file"] = BLANK;
    info["source_line"] = 0;
    return info;
}

void PurgolaReader::_parse_job_summary(const Value& element) {
    results["summary"] = _parse_summary(at(element, "summary"));
}

// The job's counts are copied as they are, and the total is the document's own figure, not a sum
// of pass and fail.
Value PurgolaReader::_parse_summary(const Value& summary_element) {
    Value summary = new_summary();
    summary["pass"] = at(summary_element, "pass");
    summary["fail"] = at(summary_element, "fail");
    summary["total_tasks"] = at(summary_element, "total");
    // Taken out as a value first, so the next line does not read from the map it is writing to.
    const Value total = summary.at("total_tasks");
    summary["applicable_tasks"] = total;
    return summary;
}

Value PurgolaReader::_parse_script_summary(const Value& element) {
    const Value& counts = at(element, "summary");
    Value summary = new_summary();
    summary["pass"] = count(counts, "pass");
    summary["fail"] = count(counts, "fail");
    // A task's total is worked out from its two counts: 3 passed and 2 failed give 5, for
    // total_tasks and applicable_tasks alike.
    summary["total_tasks"] = runtime::add(summary.at("pass"), summary.at("fail"));
    const Value total = summary.at("total_tasks");
    summary["applicable_tasks"] = total;
    return summary;
}

}  // namespace korvex::log::commands::parser
