// BaseResultsParser and its section index.
#include "korvex/log/commands/parser/core/results_core.hpp"

#include <optional>

#include "korvex/log/commands/archive/archive_base.hpp"
#include "korvex/log/commands/parser/core/kept_executions.hpp"
#include "runtime/error.hpp"
#include "runtime/text/format.hpp"

namespace korvex::log::commands::parser {

using runtime::Value;
using runtime::aio::Task;

std::string ADVERTISED_URL;

Value default_meta_info() {
    static const Value shared = Value::new_map();
    return shared;
}

// The uuid fallback reads options.result_id before that string is moved from, so uuid must be
// declared ahead of result_id in the class: members are initialised in declaration order, not in
// the order of this list.
BaseResultsParser::BaseResultsParser(ArchiveBase& archive_, ParserOptions options)
    : archive(&archive_),
      results(Value::new_map()),
      uuid(!options.uuid.empty() ? options.uuid : options.result_id),
      result_id(std::move(options.result_id)),
      related_id(std::move(options.related_id)),
      component(std::move(options.component)),
      branch(std::move(options.branch)),
      store_results(options.store_results),
      created_by(std::move(options.created_by)),
      meta_info(options.meta_info ? std::move(*options.meta_info) : default_meta_info()) {}

runtime::fs::FileAt BaseResultsParser::archive_file(std::string_view name) const {
    if (held_dir_) return runtime::fs::FileAt(held_dir_, std::string(name));
    return runtime::fs::FileAt(archive->dir / name);
}

Task<std::shared_ptr<BaseResultsParser>> BaseResultsParser::parse() {
    co_return parse_base().shared_from_this();
}

// Both fields carry one number, as an integer and as decimal text: after 6 comes sequence_number 7
// with id "7". keyword_ordinal works out a test's sections from these ids, so records must be
// numbered without gaps and in document order.
void BaseResultsParser::number(Value& record) {
    ++_sequence_number;
    record["sequence_number"] = _sequence_number;
    record["id"] = std::to_string(_sequence_number);
}

void BaseResultsParser::finish_job_meta(Value& meta) {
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

// The three parts are taken afresh from results at each call and the index is rebuilt from them.
// An index filled ahead serves one call only; a repeated call files the records again.
BaseResultsParser& BaseResultsParser::parse_base() {
    meta = results.get("meta");
    scripts = results.get("scripts");
    summary = results.get("summary");
    prepare_sections();
    return *this;
}

namespace {

[[noreturn]] void raise_not_iterable(const Value& v) {
    throw runtime::TypeError(runtime::text::format("'{}' object is not iterable", runtime::type_name(v)));
}

}  // namespace

void BaseResultsParser::prepare_sections() {
    // Taken out before anything can throw, so a failed attempt does not leave a used index behind
    // for the next call.
    std::optional<SectionsAhead> ahead = std::move(sections_ahead);
    sections_ahead.reset();
    if (!scripts.is_list()) raise_not_iterable(scripts);
    const runtime::List& entries = scripts.as_list();
    size_t records = 0;
    for (const Value& entry : entries)
        if (const Value* sections = entry.find("sections"); sections && sections->is_list()) records += sections->size();
    std::optional<SectionIndex> index;  // made at the first record, with the job's exec_host
    size_t first = 0;                   // the first entry left to file
    // Without a map in meta there is no exec_host to set, so the index filled ahead is dropped and
    // the loop below decides: it raises the error at the first non-empty list.
    if (ahead && meta.is_map()) {
        index = ahead->take(entries);
        if (index) {
            index->set_host(meta.get("exec_host"));
            // take moves out the index alone, so filed_ still tells how many entries it covers.
            // With 5 entries and 3 filed ahead, the loop starts at i = 3.
            first = ahead->filed_.size();
        }
    }
    for (size_t i = first; i < entries.size(); ++i) {
        const Value& entry = entries[i];
        if (!entry.is_map())
            throw runtime::TypeError(
                runtime::text::format("script entry must be a mapping, not '{}'", runtime::type_name(entry)));
        const Value sections = entry.get("sections", Value::new_list());
        if (!sections.is_list()) raise_not_iterable(sections);
        // Skipped before meta is checked: a job without a single record gets an empty index even
        // where meta is no map.
        if (sections.as_list().empty()) continue;
        if (!meta.is_map())
            throw runtime::TypeError(runtime::text::format("'{}' object has no attribute 'get'", runtime::type_name(meta)));
        if (!index) {
            index.emplace(*archive, meta.get("exec_host"));
            index->reserve(records);
        }
        index->file(sections.list_ptr(), uuid);
    }
    // The former index goes only after all filing has succeeded; an exception above leaves it in
    // place.
    sections_dict.reset();
    if (index)
        sections_dict.emplace(std::move(*index));
    else
        sections_dict.emplace(*archive);
}

// Null for an unknown id. If the build on first use throws, no index is kept and the next lookup
// tries again.
std::shared_ptr<LogSection> BaseResultsParser::get_section(std::string_view section_uuid) {
    if (!sections_dict) parse_base();
    return sections_dict->find(section_uuid);
}

Value BaseResultsParser::get_task_names() const {
    Value out = Value::new_list();
    if (!scripts.is_list()) raise_not_iterable(scripts);
    int64_t position = 0;
    for (const Value& entry : scripts.as_list()) {
        Value item = Value::new_map();
        item["task_id"] = entry.at("meta").at("task_id");
        item["sequence_number"] = position++;
        out.as_list().push_back(std::move(item));
    }
    return out;
}

KeptExecutions& BaseResultsParser::kept_executions() {
    if (!kept_executions_) kept_executions_ = std::make_shared<KeptExecutions>();
    return *kept_executions_;
}

uint64_t BaseResultsParser::held_bytes() const { return sections_dict ? sections_dict->bytes() : 0; }

Value BaseResultsParser::get_overview() {
    if (!sections_dict) parse_base();
    if (!meta.is_map())
        throw runtime::TypeError(runtime::text::format("'{}' object is not a mapping", runtime::type_name(meta)));
    Value out = Value::new_map();
    // Copied into a new map so that summary is not added to meta; being set last, it replaces a
    // key of that name from meta.
    for (const auto& [key, value] : meta.as_map()) out[key] = value;
    out["summary"] = summary;
    return out;
}

}  // namespace korvex::log::commands::parser
