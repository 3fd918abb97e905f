// Loading ResultsDetails.xml, the job meta, the script entries and the summaries.
#include "korvex/log/commands/parser/legacy_xml/xml_reader.hpp"

#include "korvex/log/commands/archive/archive_base.hpp"
#include "runtime/error.hpp"

namespace korvex::log::commands::parser {

using legacy_xml::first_required;
using legacy_xml::select;
using runtime::Value;

namespace {

// `path` and `name` joined as POSIX paths join: an absolute name replaces the path, and a slash
// is put between them unless the path is empty or already ends with one.
std::string joined_path(const Value& path, const Value& name) {
    const std::string& head = path.as_text();
    const std::string& tail = name.as_text();
    if (!tail.empty() && tail.front() == '/') return tail;
    // An empty path gives the bare name, "/a" and "run" give "/a/run", and an empty name leaves
    // the slash at the end: "/a" and "" give "/a/".
    if (head.empty() || head.back() == '/') return head + tail;
    return head + "/" + tail;
}

}  // namespace

legacy_xml::ReportTree DorvikXMLResultParser::get_root() {
    return legacy_xml::load_report_tree(archive_file("ResultsDetails.xml"));
}

// Only the load runs off the loop. The three fill steps need the finished tree and write to
// `results`, and the base parse comes last because it works on the filled reader. An exception
// from any step ends the parse and leaves what was already set in `results`.
runtime::aio::Task<std::shared_ptr<BaseResultsParser>> DorvikXMLResultParser::parse() {
    auto self = shared_from_this();  // alive across the load
    DorvikXMLResultParser* reader = this;
    auto load = [reader] { return reader->get_root(); };
    legacy_xml::ReportTree document = co_await runtime::aio::offload_cpu(std::move(load));
    _parse_job_info(document);
    _parse_job_summary(document);
    _parse_job(document);
    // Elements hold a pointer to the tree and an index into it, so none may be used from here on.
    document = legacy_xml::ReportTree{};  // the tree is not kept; the section index can reuse its memory
    co_return parse_base().shared_from_this();
}

// Fills `results["meta"]` from the report and from fields set on the reader. A path that matches
// nothing gives an empty string through the default fallback of `_get_text`, so a sparse report
// still gets all the keys.
void DorvikXMLResultParser::_parse_job_info(const legacy_xml::ReportTree& root_element) {
    const legacy_xml::Element root = root_element.root();
    Value meta = Value::new_map();
    runtime::Map& out = meta.as_map();
    // Matches the 18 keys set below; adjust it when adding one.
    out.reserve(18);
    out.set("suite_name", _get_text(root, "./x:testsuite/x:initinfo/x:name"));
    const Value job_id = _get_text(root, "./x:testsuite/x:initinfo/x:jobid");
    // An id already set on the reader wins; the report's job id is only searched for one when that
    // is empty.
    out.set("result_id", !result_id.empty() ? Value(result_id) : _parse_result_id(job_id));
    out.set("result_format", "dorvik");
    out.set("submitter", _get_text(root, "./x:testsuite/x:initinfo/x:submitter"));
    out.set("user", _get_text(root, "./x:testsuite/x:initinfo/x:user"));
    out.set("testbed", _get_text(root, "./x:testsuite/x:initinfo/x:testbed"));
    out.set("run_time", _process_runtime(_get_text(root, "./x:testsuite/x:runtime")));
    out.set("start_time", _get_text(root, "./x:testsuite/x:starttime"));
    out.set("stop_time", _get_text(root, "./x:testsuite/x:stoptime"));
    out.set("tovk_tree", _get_text(root, "./x:testsuite/x:initinfo/x:tovk/x:path"));
    out.set("exec_host", _get_text(root, "./x:testsuite/x:initinfo/x:host"));
    out.set("archive_location", archive->file.string());
    const Value job = out.at("suite_name");  // a copy: adding a key may move the entries
    out.set("job", job);
    out.set("related_id", related_id);
    out.set("component", component);
    out.set("branch", branch);
    out.set("created_by", created_by);
    out.set("meta_info", meta_info);
    results["meta"] = meta;
}

// Unlike the job info, this insists on a `testsuite` element, so a report without one fails here,
// after the meta record is set.
void DorvikXMLResultParser::_parse_job_summary(const legacy_xml::ReportTree& element) {
    results["summary"] = _parse_summary(first_required(element.root(), "./x:testsuite"));
}

void DorvikXMLResultParser::_parse_job(const legacy_xml::ReportTree& root_element) {
    const auto scripts = select(root_element.root(), "./x:testsuite/x:jobexecution/x:testscript");
    Value entries = Value::new_list();
    // The list is stored before the loop fills it, so this counts on the stored `Value` sharing
    // its list with `entries`.
    results["scripts"] = entries;
    for (legacy_xml::Element script : scripts) {
        Value entry = Value::new_map();
        entry["meta"] = _parse_script_info(script);
        // The sequence counter is a member and is not reset between scripts, so numbers run on
        // from one script to the next.
        entry["sections"] = _parse_script(script);
        entry["summary"] = _parse_summary(script);
        entries.as_list().push_back(entry);
    }
}

Value DorvikXMLResultParser::_parse_script_info(legacy_xml::Element script_element) {
    Value meta = Value::new_map();
    meta["task_id"] = _get_text(script_element, "./x:initinfo/x:taskid");
    meta["name"] = _get_text(script_element, "./x:initinfo/x:script/x:name");
    meta["path"] = _get_text(script_element, "./x:initinfo/x:script/x:path");
    return meta;
}

// Builds the script's own record first, then appends the records of its sections to the same flat
// list. The nesting survives only in each record's `parent_id` and `parents`.
Value DorvikXMLResultParser::_parse_script(legacy_xml::Element element) {
    Value sections = Value::new_list();
    Value record = Value::new_map();
    runtime::Map& out = record.as_map();
    out.reserve(18);
    out.set("start_time", _get_text(element, "./x:starttime"));
    out.set("stop_time", _get_text(element, "./x:stoptime"));
    out.set("run_time", _process_runtime(_get_text(element, "./x:runtime")));
    out.set("section_name", _get_text(element, "./x:initinfo/x:script/x:name"));
    const Value name = out.at("section_name");
    // The script name stands in when the task id is missing or empty.
    out.set("section_id", _get_text(element, "./x:initinfo/x:taskid", name));
    out.set("section_type", "testscript");
    out.set("log_file", _get_text(element, "./x:initinfo/x:logfile"));
    out.set("log_start", 0);
    out.set("log_size", -1);
    out.set("result", BLANK);
    out.set("description", _get_text(element, "./x:initinfo/x:description"));
    // The script record is the top of its hierarchy, so it has a null parent and an empty list of
    // parents.
    out.set("parent_id", nullptr);
    out.set("parents", Value::new_list());
    out.set("source_file", joined_path(_get_text(element, "./x:initinfo/x:script/x:path"),
                                       _get_text(element, "./x:initinfo/x:script/x:name")));
    out.set("source_line", 0);
    // Counted up before use and before any section is parsed, so the script's number is lower than
    // those of its sections. From a counter of 4 the record gets `sequence_number` 5 and `id` "5";
    // its sections then receive "5" as parent and a list with the number 5 as parents.
    ++_sequence_number;
    out.set("sequence_number", _sequence_number);
    out.set("steps", BLANK);
    out.set("id", std::to_string(_sequence_number));
    sections.as_list().push_back(record);

    // The script's sections all hang below its record; each call gets a list of its own.
    const Value parent = out.at("id");
    auto parents = [&] { return Value(runtime::List{out.at("sequence_number")}); };
    runtime::List& list = sections.as_list();
    auto append = [&list](const Value& records) {
        for (const Value& r : records.as_list()) list.push_back(r);
    };
    // The calls run in list order because each one draws numbers from the shared counter; swapping
    // them would renumber the records. A script without this element simply has no such section.
    if (legacy_xml::Element setup = legacy_xml::first(element, "./x:commonSetup"))
        append(_parse_common_section(setup, "commonSetup", parent, parents()));
    for (legacy_xml::Element testcase : select(element, "./x:testcase")) append(_parse_testcase(testcase, parent, parents()));
    if (legacy_xml::Element cleanup = legacy_xml::first(element, "./x:commonCleanup"))
        append(_parse_common_section(cleanup, "commonCleanup", parent, parents()));
    return sections;
}

// Each child element of the block becomes a key named after its tag, so new kinds of result need
// no change here. With passed 8, failed 1 and skip 2, `total_tasks` is 11 and `applicable_tasks`
// is 11 - 2 = 9.
Value DorvikXMLResultParser::_parse_summary(legacy_xml::Element element) {
    legacy_xml::Element block = first_required(element, "./x:summary");
    Value summary = Value::new_map();
    runtime::Map& out = summary.as_map();
    int64_t total = 0;
    for (legacy_xml::Element child : block.children()) {
        const std::string name = legacy_xml::local_tag(child);
        // The report's own total is ignored, as the sum is worked out from the counts; adding it
        // would double the result.
        if (name == "total") continue;
        const std::optional<std::string_view> text = child.text();
        // A child without text is not skipped: it goes to the conversion as a null value.
        const Value value = text ? Value(*text) : Value();
        // A rate is no count, so it is stored as a float and kept out of the sum.
        if (name == "success_rate") {
            out.set(name, runtime::to_float(value));
            continue;
        }
        const int64_t count = runtime::to_int(value);
        out.set(name, count);
        // A name that occurs twice adds both its counts to the total. The check stops the parse
        // before a wrapped sum could be stored.
        if (__builtin_add_overflow(total, count, &total)) throw runtime::ValueError("summary counts overflow");
    }
    out.set("total_tasks", total);
    // Needed even when nothing was skipped: a block without a `skip` child fails here.
    const Value skip = out.at("skip");
    out.set("applicable_tasks", runtime::subtract(out.at("total_tasks"), skip));
    return summary;
}

// Counts up first, so `_sequence_number` is the last number given out, not the next free one. Both
// keys carry the same number, once as an integer and once as text.
void DorvikXMLResultParser::number(runtime::Map& record) {
    ++_sequence_number;
    record.append("sequence_number", _sequence_number);
    record.append("id", std::to_string(_sequence_number));
}

}  // namespace korvex::log::commands::parser
