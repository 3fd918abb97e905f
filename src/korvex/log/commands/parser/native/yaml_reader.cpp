// Loading the report, the job meta and the parse entry.
#include "korvex/log/commands/parser/native/yaml_reader.hpp"

#include "korvex/log/commands/archive/archive_base.hpp"
#include "korvex/log/commands/parser/native/yaml_reader_nodes.hpp"
#include "runtime/error.hpp"
#include "runtime/json/json.hpp"
#include "runtime/value/heap_growth.hpp"
#include "runtime/yaml/yaml.hpp"

namespace korvex::log::commands::parser {

using native::mapping;
using native::required;
using runtime::Map;
using runtime::Value;

namespace {

// The document's "report" mapping; a fresh empty one when the key is absent.
Value report_of(const Value& document) { return mapping(document).get("report", Value::new_map()); }

}  // namespace

Value YamlResultParser::get_yaml_data() {
    return report_of(runtime::yaml::load_file(archive_file("results.yaml")));
}

Value YamlResultParser::get_json_data() {
    return report_of(runtime::json::load_file(archive_file("results.json")));
}

runtime::aio::Task<std::shared_ptr<BaseResultsParser>> YamlResultParser::parse() {
    auto self = std::static_pointer_cast<YamlResultParser>(shared_from_this());  // alive across the worker
    // The function captures only a plain pointer (see aio.hpp on temporaries in co_await).
    YamlResultParser* reader = self.get();
    auto work = [reader] { reader->parse_on_worker(); };
    co_await runtime::aio::offload_cpu(std::move(work));
    co_return shared_from_this();
}

void YamlResultParser::parse_on_worker() {
    // Nodes of a document that cannot repeat one are taken from, and not marked as walked, only
    // while this runs.
    struct WalkEnd {
        bool& flag;
        ~WalkEnd() { flag = true; }
    } walk_end{nodes_may_repeat_};
    const bool json = archive_file("results.json").exists();
    if (!json && !archive_file("results.yaml").exists())
        throw runtime::FileNotFoundError("Cannot find results.json or reuslts.yaml");
    const runtime::fs::FileAt file = archive_file(json ? "results.json" : "results.yaml");
    Value report;
    bool aliased = true;
    Walk walk = load_and_walk(file, json, report, aliased);
    if (walk != Walk::Done) {
        if (walk == Walk::Redo) {
            // The walk's records were made, and are now freed, in another thread's heap.
            runtime::release_free_memory();
            report = json ? runtime::json::load_file(file) : runtime::yaml::load_file(file, aliased);
        }
        if (json) aliased = false;
        report = report_of(report);
        nodes_may_repeat_ = aliased;
        _parse_job_info(report);
        _parse_job_summary(report);
        _parse_job(report);
    }
    parse_base();
    native::release_elsewhere(std::move(report));
}

Value YamlResultParser::take(Map& node, std::string_view key, Value fallback) const {
    Value* v = node.find(key);
    if (!v) return fallback;
    return *v;
}

Value YamlResultParser::take_required(Map& node, std::string_view key) const {
    Value* v = node.find(key);
    if (!v) return required(node, key);  // raises
    return *v;
}

void YamlResultParser::_parse_job_info(const Value& root_element) {
    const Map& report = mapping(root_element);
    Value meta_value = Value::new_map();
    Map& meta = meta_value.as_map();
    // Sub-keys of `extra` and `xref` read as from an empty mapping when the key is absent; a
    // key present with anything but a mapping fails the parse.
    const Value extra_value = report.get("extra", Value::new_map());
    const Map& extra = mapping(extra_value);

    const Value& name = required(report, "name");
    meta.set("suite_name", report.get("suite_name", name));
    meta.set("result_id", !result_id.empty() ? Value(result_id) : _parse_result_id(required(report, "id")));
    meta.set("result_format", "yaml");
    meta.set("submitter", required(report, "submitter"));
    meta.set("user", report.get("user", ""));
    meta.set("testbed", extra.get("testbed"));
    meta.set("run_time", _process_runtime(required(report, "runtime")));
    meta.set("start_time", _process_datetime(required(report, "starttime")));
    meta.set("stop_time", _process_datetime(required(report, "stoptime")));
    meta.set("tovk_tree", report.get("korvexpath", ""));
    meta.set("exec_host", report.get("host", ""));
    meta.set("extra", report.get("extra"));
    meta.set("job", name);
    meta.set("result", "");
    if (const Value* result = report.find("result"); result && result->is_map()) {
        const Map& r = result->as_map();
        meta.set("result", native::text_form(r.get("value", "")));
        meta.set("result_reason", r.get("reason"));
        meta.set("result_data", r.get("data"));
    }
    meta.set("jobfile", report.get("jobfile", ""));
    if (runtime::truthy(report.get("jobfile_hash"))) meta.set("jobfile_hash", report.at("jobfile_hash"));
    if (runtime::truthy(report.get("job_type"))) meta.set("job_type", report.at("job_type"));
    meta.set("archive_location", archive->file.string());
    meta.set("totaltasks", report.get("totaltasks"));
    meta.set("related_id", related_id);
    for (const char* key : {"component", "branch", "image", "release", "label", "request_id", "backend"})
        meta.set(key, extra.get(key));
    meta.set("created_by", created_by);
    meta.set("meta_info", meta_info);
    const Value xref_value = report.get("xref", Value::new_map());
    const Map& xref = mapping(xref_value);
    if (runtime::truthy(xref.get("git"))) meta.set("git_info", xref.at("git"));

    results["meta"] = meta_value;
}

}  // namespace korvex::log::commands::parser
