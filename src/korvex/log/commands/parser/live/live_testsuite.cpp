// The job's test-suite tree -> one flat, depth-first list of live section records.
#include <string>

#include "korvex/log/commands/parser/live/live.hpp"
#include "korvex/log/commands/parser/live/live_support.hpp"
#include "runtime/error.hpp"

namespace korvex::log::commands::parser::live {

using runtime::List;
using runtime::Map;
using runtime::Value;

namespace {

void append_all(List& out, const Value& records) {
    for (const auto& r : records.as_list()) out.push_back(r);
}

// Tasks and plugins are reported over their whole log, whatever range they held before.
void cover_whole_log(const Value& object) {
    Value logs = Value::new_map();
    logs["file"] = attribute(object, "logfile");
    logs["begin"] = 0;
    logs["size"] = -1;
    object.as_map().set("logs", logs);
}

// `processors` and `plugins`: a mapping from a key to a list of objects, walked in order.
template <class Visit>
void walk_groups(const Value& groups, std::string_view what, Visit visit) {
    require_map(groups, what);
    for (const auto& [key, objects] : groups.as_map()) {
        // Checked group by group, so earlier groups have already been visited when a later one
        // fails; the exception then discards the list being built.
        if (!objects.is_list())
            throw runtime::TypeError(std::string(what) + "['" + key + "'] must be a list, not '" +
                                     runtime::type_name(objects) + "'");
        for (const auto& object : objects.as_list()) visit(object);
    }
}

// `start_first` changes only where `start_time` is set: before `result` for sections, after it for
// the job. A null start time leaves the key out in both cases. The stop time is handled last
// because it decides whether the result just stored may stand.
void set_times(Map& record, const Value& object, bool start_first) {
    const Value& starttime = attribute(object, "starttime");
    if (start_first && !starttime.is_null()) record.set("start_time", SectionHandler::_process_datetime(starttime));
    record.set("result", "");
    Value result = object.get("result");
    set_result(record, result);
    if (!start_first && !starttime.is_null()) record.set("start_time", SectionHandler::_process_datetime(starttime));
    const Value& stoptime = attribute(object, "stoptime");
    if (!stoptime.is_null()) {
        record.set("stop_time", SectionHandler::_process_datetime(stoptime));
        record.set("run_time", attribute(object, "runtime"));
    } else {
        // No stop time means still running, and this replaces whatever `set_result` stored under
        // `result`. Such a record gets neither `stop_time` nor `run_time` here.
        record.set("result", "running");
    }
}

// Real suites nest a few dozen levels; a tree from a broken or hostile reporter must end in an
// ordinary error, not in a stack overflow of the worker converting it.
constexpr int kMaxTreeDepth = 1000;
// Counts the open `parse_testsuite_section` calls of one thread, so conversions running on
// different threads do not use up each other's depth.
thread_local int tree_depth = 0;

struct DepthGuard {
    DepthGuard() {
        if (++tree_depth > kMaxTreeDepth) {
            // A constructor that throws gets no destructor call, so the count is put back by hand.
            // With 1000 levels open, the next one makes it 1001, returns it to 1000 and throws;
            // the 1000 outer guards then bring it down to 0.
            --tree_depth;
            throw runtime::ValueError("test-suite tree nested deeper than " + std::to_string(kMaxTreeDepth) +
                                      " levels");
        }
    }
    ~DepthGuard() { --tree_depth; }
    // A copied guard would decrement twice for a single increment.
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
};

}  // namespace

// Puts the job's record first, then each task's record followed by its descendants. A falsy
// testsuite gives an empty list, while a truthy one must have a list under `tasks`, so a null
// there raises TypeError.
Value SectionHandler::parse_testsuite(const Value& testsuite) {
    Value out = Value::new_list();
    if (!runtime::truthy(testsuite)) return out;
    require_map(testsuite, "testsuite");

    Value job = Value::new_map();
    Map& record = job.as_map();
    record.set("id", runtime::str(attribute(testsuite, "seq_num")));
    const Value& fullid = attribute(testsuite, "fullid");
    if (runtime::truthy(fullid)) record.set("fullid", fullid);
    record.set("section_name", attribute(testsuite, "name"));
    // The job is the root: its `parent_id` is present but null, and the tasks below take the job's
    // `id` as theirs.
    record.set("parent_id", Value());
    record.set("section_type", lower_type(attribute(testsuite, "type")));
    set_times(record, testsuite, false);

    List& list = out.as_list();
    list.push_back(job);
    const Value& tasks = attribute(testsuite, "tasks");
    if (!tasks.is_list())
        throw runtime::TypeError(std::string("tasks must be a list, not '") + runtime::type_name(tasks) + "'");
    for (const auto& task : tasks.as_list()) {
        register_task(runtime::str(attribute(task, "logfile")), attribute(task, "seq_num"));
        cover_whole_log(task);
        append_all(list, parse_testsuite_section(task, job));
    }
    return out;
}

// Returns the record of `section` followed by those of its whole subtree, calling itself for every
// child with its own record as the parent. From `parent` it reads just the `id`.
Value SectionHandler::parse_testsuite_section(const Value& section, const Value& parent) {
    // Must stay a named local: it has to live until the return so that the recursive calls below
    // are counted on top of this one.
    DepthGuard depth;
    Value out = Value::new_list();
    Value own = Value::new_map();
    Map& record = own.as_map();
    record.set("id", runtime::str(attribute(section, "seq_num")));
    const Value& fullid = attribute(section, "fullid");
    if (runtime::truthy(fullid)) record.set("fullid", fullid);
    record.set("parent_id", parent.at("id"));
    record.set("section_type", lower_type(attribute(section, "type")));
    record.set("section_name", attribute(section, "name"));
    // Tests the type already converted for the record, and for a step overwrites the plain name
    // set just above.
    if (record.at("section_type").as_text() == "step")
        record.set("section_name", step_name(attribute(section, "id"), attribute(section, "name")));
    set_times(record, section, true);

    Value xref = section.get("xref");
    if (!xref.is_null()) set_xref(record, xref);
    Value logfile = section.get("logfile");
    if (!logfile.is_null()) record.set("logfile", logfile);
    // For tasks and plugins this is the range `cover_whole_log` has just written; processors and
    // nested sections keep the one they were reported with.
    Value logs = section.get("logs");
    if (!logs.is_null()) set_logs(*this, record, logs);

    List& list = out.as_list();
    // Goes in ahead of the children, so a parent precedes its descendants. A task 1 with processor
    // 2, plugin 3 and section 4 holding section 5 yields 1, 2, 3, 4, 5.
    list.push_back(own);
    Value processors = section.get("processors");
    if (!processors.is_null())
        walk_groups(processors, "processors", [&](const Value& p) { append_all(list, parse_testsuite_section(p, own)); });
    Value plugins = section.get("plugins");
    if (!plugins.is_null())
        walk_groups(plugins, "plugins", [&](const Value& plugin) {
            cover_whole_log(plugin);
            append_all(list, parse_testsuite_section(plugin, own));
        });
    Value sections = section.get("sections");
    if (!sections.is_null()) {
        if (!sections.is_list())
            throw runtime::TypeError(std::string("sections must be a list, not '") + runtime::type_name(sections) + "'");
        for (const auto& child : sections.as_list()) append_all(list, parse_testsuite_section(child, own));
    }
    return out;
}

}  // namespace korvex::log::commands::parser::live
