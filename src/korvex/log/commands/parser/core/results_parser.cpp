// BaseResultsParser and its section index.
#include "korvex/log/commands/parser/core/results_core.hpp"

#include <optional>

#include "korvex/log/commands/archive/archive_base.hpp"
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

void SectionIndex::reserve(size_t views) {
    order_.reserve(views);
    position_.reserve(views);
}

void SectionIndex::insert(std::string id, std::shared_ptr<LogSection> view) {
    auto [it, fresh] = position_.try_emplace(std::move(id), order_.size());
    if (fresh)
        order_.push_back(std::move(view));
    else
        order_[it->second] = std::move(view);
}

std::shared_ptr<LogSection> SectionIndex::find(std::string_view id) const {
    auto it = position_.find(id);
    return it == position_.end() ? nullptr : order_[it->second];
}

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

Task<std::shared_ptr<BaseResultsParser>> BaseResultsParser::parse() {
    co_return parse_base().shared_from_this();
}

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

// Ids are texts; any other value is kept under a key no text lookup can produce, so that a
// number never finds the text of that number.
std::string index_key(const Value& id) {
    if (id.is_text()) return id.as_text();
    return std::string(1, '\0') + runtime::repr(id);
}

}  // namespace

void BaseResultsParser::prepare_sections() {
    SectionIndex index;
    if (!scripts.is_list()) raise_not_iterable(scripts);
    size_t records = 0;
    for (const Value& entry : scripts.as_list())
        if (const Value* sections = entry.find("sections"); sections && sections->is_list()) records += sections->size();
    index.reserve(records);
    LogPaths paths;
    std::optional<Value> host;  // the job's exec_host, looked up once
    for (const Value& entry : scripts.as_list()) {
        if (!entry.is_map())
            throw runtime::TypeError(
                runtime::text::format("script entry must be a mapping, not '{}'", runtime::type_name(entry)));
        const Value sections = entry.get("sections", Value::new_list());
        if (!sections.is_list()) raise_not_iterable(sections);
        for (const Value& record : sections.as_list()) {
            if (!meta.is_map())
                throw runtime::TypeError(runtime::text::format("'{}' object has no attribute 'get'", runtime::type_name(meta)));
            if (!host) host = meta.get("exec_host");
            auto view = std::make_shared<LogSection>(*archive, record, *host, uuid, &paths);
            index.insert(index_key(record.at("id")), std::move(view));
        }
    }
    sections_dict = std::move(index);
}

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

Value BaseResultsParser::get_overview() {
    if (!sections_dict) parse_base();
    if (!meta.is_map())
        throw runtime::TypeError(runtime::text::format("'{}' object is not a mapping", runtime::type_name(meta)));
    Value out = Value::new_map();
    for (const auto& [key, value] : meta.as_map()) out[key] = value;
    out["summary"] = summary;
    return out;
}

}  // namespace korvex::log::commands::parser
