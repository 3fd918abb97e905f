/*
 * Fills `results` without parsing any report: `parse` stores `meta`, `scripts` and `summary` in
 * turn from values the reader already holds, then returns the reader itself as the finished
 * result.
 */
#include "korvex/log/commands/parser/raw/raw_reader.hpp"

#include "korvex/log/commands/archive/archive_base.hpp"
#include "runtime/fs/user.hpp"

namespace korvex::log::commands::parser {

using runtime::Value;

runtime::aio::Task<std::shared_ptr<BaseResultsParser>> RawReader::parse() {
    _parse_job_info("raw");
    _parse_job();
    _parse_job_summary();
    // Gives the caller shared ownership of this same object, so a `shared_ptr` must already own
    // the reader.
    co_return parse_base().shared_from_this();
}

void RawReader::_parse_job_info(const std::string& _format) {
    Value meta = Value::new_map();
    meta["suite_name"] = BLANK;
    meta["result_id"] = result_id;
    meta["result_format"] = _format;
    meta["submitter"] = BLANK;
    // The account database, not the terminal: the viewer also runs under services and CI.
    meta["user"] = runtime::fs::login_name();
    meta["testbed"] = BLANK;
    meta["run_time"] = BLANK;
    meta["start_time"] = Value();
    meta["stop_time"] = Value();
    meta["tovk_tree"] = BLANK;
    meta["exec_host"] = BLANK;
    // Needs `archive` to be set before `parse` runs, as its path is read here.
    meta["archive_location"] = archive->file.string();
    meta["related_id"] = related_id;
    meta["component"] = component;
    meta["branch"] = branch;
    meta["created_by"] = created_by;
    const Value job = meta.at("suite_name");  // a copy: adding a key may move the entries
    meta["job"] = job;
    meta["meta_info"] = meta_info;
    results["meta"] = meta;
}

void RawReader::_parse_job() { results["scripts"] = Value::new_list(); }

void RawReader::_parse_job_summary() {
    static constexpr const char* kCounts[] = {"pass",  "passx", "fail",        "abort",           "block",
                                              "skip",  "error", "total_tasks", "applicable_tasks"};
    Value summary = Value::new_map();
    // The totals are zero along with the counts, so applicable tasks still equal total minus
    // skipped: 0 - 0 = 0.
    for (const char* key : kCounts) summary[key] = 0;
    results["summary"] = summary;
}

}  // namespace korvex::log::commands::parser
