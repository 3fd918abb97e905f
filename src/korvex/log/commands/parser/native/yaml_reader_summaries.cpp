// Summary blocks of the report into summary records, and the job summary's plugin fallback.
#include "korvex/log/commands/parser/native/yaml_reader.hpp"
#include "korvex/log/commands/parser/native/yaml_reader_nodes.hpp"
#include "runtime/aio/aio.hpp"

namespace korvex::log::commands::parser {

using runtime::Map;
using runtime::Value;

namespace {

struct Counter {
    const char* record_key;
    const char* block_key;
};

constexpr Counter kCounters[] = {
    {"pass", "passed"},   {"passx", "passx"},     {"fail", "failed"},
    {"skip", "skipped"},  {"unknown", "unknown"}, {"block", "blocked"},
    {"abort", "aborted"}, {"error", "errored"},   {"success_rate", "success_rate"},
    {"never_run", "never_run"},
};

// Numerically zero as the runtime compares: 0, 0.0 and false are, the text "0" is not.
bool counts_zero(const Value& v) { return v.is_number() && v == Value(0); }

}  // namespace

Value YamlResultParser::_parse_summary(const Value& element) {
    Map& block = native::mapping(element);
    Value record = Value::new_map();
    Map& out = record.as_map();
    for (const auto& c : kCounters) out.set(c.record_key, block.get(c.block_key, 0));
    if (!block.contains("total")) {
        // Every key counts towards the total, also ones the record does not copy; only the
        // rate is not a count.
        Value total = 0;
        for (const auto& [key, value] : block)
            if (key != "success_rate") total = runtime::add(total, value);
        block.set("total", total);
    }
    out.set("total_tasks", block.at("total"));
    out.set("applicable_tasks", runtime::subtract(out.at("total_tasks"), out.at("skip")));
    return record;
}

Value YamlResultParser::summary_of(const Map& owner) {
    Value summary = _parse_summary(native::required(owner, "summary"));
    try {
        if (counts_zero(summary.at("total_tasks"))) summary = _parse_summary(native::required(owner, "pluginsummary"));
    } catch (...) {
        // Without a usable plugin summary the owner keeps its own, all-zero one.
        runtime::aio::rethrow_if_cancelled();
    }
    return summary;
}

void YamlResultParser::_parse_job_summary(const Value& element) {
    results["summary"] = summary_of(native::mapping(element));
}

}  // namespace korvex::log::commands::parser
