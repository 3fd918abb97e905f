// Reporter messages -> live section records, and the task registry both conversions share.
#include <cstdio>
#include <exception>

#include "korvex/log/commands/parser/live/live.hpp"
#include "korvex/log/commands/parser/live/live_support.hpp"
#include "runtime/error.hpp"
#include "runtime/logging/logging.hpp"
#include "runtime/text/case.hpp"

namespace korvex::log::commands::parser::live {

using runtime::Map;
using runtime::Value;

namespace {

runtime::logging::Logger& logger() {
    static auto& log = runtime::logging::get_logger("korvex.log.commands.parser.live");
    return log;
}

// The runtime's integers include booleans, so True becomes "True" as it would there.
Value parent_id_of(const Value& section) {
    // Numbers become text because a record's id is str(seq_num): parent 12 must read "12" to match
    // the id of the record it points to. Texts and missing values pass through unchanged.
    Value parent = section.get("parent_seq_num");
    if (parent.is_int() || parent.is_bool()) return runtime::str(parent);
    return parent;
}

bool is_task_event(const Value& event) {
    return event.is_text() && (event.as_text() == "start_task" || event.as_text() == "stop_task");
}

// Keys read with at() are required and raise when missing. Some are required only in context: id
// for steps, runtime once there is a stop time, logfile for task events.
Map convert(SectionHandler& handler, const Value& section) {
    Map record;
    record.set("event", section.at("event"));
    record.set("id", runtime::str(section.at("seq_num")));
    record.set("parent_id", parent_id_of(section));
    record.set("section_type", lower_type(section.at("type")));
    record.set("section_name", section.at("name"));
    record.set("fullid", section.get("fullid"));
    // The type is already lower-cased, so "Step" matches too. Id 3 and name "ping" turn the
    // section name into "3 ping".
    if (record.at("section_type").as_text() == "step")
        record.set("section_name", step_name(section.at("id"), section.at("name")));

    Value starttime = section.get("starttime");
    if (runtime::truthy(starttime)) record.set("start_time", SectionHandler::_process_datetime(starttime));
    // Puts an empty result in place first, because set_result changes nothing when the message has
    // no result.
    record.set("result", "");
    set_result(record, section.get("result"));
    Value stoptime = section.get("stoptime");
    if (runtime::truthy(stoptime)) {
        record.set("stop_time", SectionHandler::_process_datetime(stoptime));
        record.set("run_time", section.at("runtime"));
    } else {
        // Without a stop time this replaces even a result the message supplied; its reason and
        // data stay in the record.
        record.set("result", "running");
    }

    Value xref = section.get("xref");
    if (runtime::truthy(xref)) set_xref(record, xref);
    Value logfile = section.get("logfile");
    if (runtime::truthy(logfile)) record.set("logfile", logfile);

    // Registering must come before set_logs. A task with seq_num 5 stores "5" for its logfile, so
    // logs naming the same file find that task_id at once. A failure further up means the task is
    // not registered; one in set_logs no longer undoes it.
    if (is_task_event(section.at("event"))) {
        const Value& task_log = section.at("logfile");
        handler.register_task(runtime::str(task_log), record.at("id"));
        record.set("log_file", task_log);
        record.set("log_start", 0);
        record.set("log_size", -1);
    }
    Value logs = section.get("logs");
    // Runs last, so the file and offsets given in `logs` replace the task defaults set just above.
    if (runtime::truthy(logs)) set_logs(handler, record, logs);
    return record;
}

}  // namespace

Value lower_type(const Value& type) {
    if (!type.is_text())
        throw runtime::TypeError(std::string("descriptor 'lower' for 'str' objects doesn't apply to a '") +
                                 runtime::type_name(type) + "' object");
    return runtime::text::lower(type.as_text());
}

Value step_name(const Value& id, const Value& name) { return runtime::str(id) + " " + runtime::str(name); }

// A result object must provide value, reason and data; a missing one raises, and parse_section
// then drops the partly filled record.
void set_result(Map& record, const Value& result) {
    if (result.is_null()) return;
    const Value& value = attribute(result, "value");
    record.set("result", runtime::str(value));
    record.set("result_reason", attribute(result, "reason"));
    record.set("result_data", attribute(result, "data"));
}

void set_xref(Map& record, const Value& xref) {
    require_map(xref, "xref");
    record.set("source_file", xref.get("file", ""));
    record.set("source_line", xref.get("line", 0));
}

void set_logs(const SectionHandler& handler, Map& record, const Value& logs) {
    require_map(logs, "logs");
    const Value& file = logs.at("file");
    record.set("log_file", file);
    record.set("log_start", logs.get("begin", 0));
    record.set("log_size", logs.get("size", -1));
    // A section of a task nobody registered yet still gets its record, only without task_id.
    if (!file.is_text()) return;
    // The lookup reflects the registry at this moment; a record built before its task is
    // registered is not updated later.
    Value task_id = handler.task_for(file.as_text());
    if (!task_id.is_null()) record.set("task_id", task_id);
}

// The reference points into `object`, so it is valid only while that object lives and is
// unchanged.
const Value& attribute(const Value& object, std::string_view name) {
    if (!object.is_map())
        throw runtime::TypeError(std::string("'") + runtime::type_name(object) + "' object has no attribute '" +
                                 std::string(name) + "'");
    return object.at(name);
}

void require_map(const Value& value, std::string_view what) {
    if (!value.is_map())
        throw runtime::TypeError(std::string(what) + " must be a mapping, not '" + runtime::type_name(value) + "'");
}

SectionHandler::SectionHandler() = default;

Value SectionHandler::parse_section(const Value& section) {
    try {
        return convert(*this, section);
    } catch (const std::exception& error) {
        // The trace comes from the exception being handled, so this call has to stay inside the
        // catch block.
        logger().debug(runtime::format_trace(std::current_exception()));
        Map failure;
        failure.set("error", error.what());
        failure.set("section", runtime::str(section));
        return failure;
    }
}

// The false check comes first, so a missing time or an empty text gives no value instead of a
// TypeError. 7 March 2024, 9:05:02 becomes "2024-03-07T09:05:02"; fractions of a second and any
// zone are left out.
Value SectionHandler::_process_datetime(const Value& dt) {
    if (!runtime::truthy(dt)) return {};
    if (!dt.is_datetime())
        throw runtime::TypeError(std::string("a date-time is required, not '") + runtime::type_name(dt) + "'");
    const auto& d = dt.as_datetime();
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", d.year, d.month, d.day, d.hour, d.minute,
                  d.second);
    return std::string(text);
}

Value SectionHandler::tasks() const {
    std::lock_guard lock(tasks_mutex_);
    return Value(Map(tasks_));
}

Value SectionHandler::task_for(const std::string& logfile) const {
    std::lock_guard lock(tasks_mutex_);
    const Value* found = tasks_.find(logfile);
    // The copy is made while the lock is still held, so another thread replacing the entry cannot
    // disturb it.
    return found ? found->deep_copy() : Value();
}

void SectionHandler::register_task(const std::string& logfile, Value task_id) {
    // A later registration of the same path replaces the earlier id, so the last writer decides
    // which task_id new records receive.
    std::lock_guard lock(tasks_mutex_);
    tasks_.set(logfile, task_id.deep_copy());  // no handle shared across threads
}

}  // namespace korvex::log::commands::parser::live
