// Section, plugin and processor nodes of the report into section records.
#include "korvex/log/commands/parser/native/yaml_reader.hpp"
#include "korvex/log/commands/parser/native/yaml_reader_nodes.hpp"
#include "runtime/text/format.hpp"

namespace korvex::log::commands::parser {

using native::is_set;
using native::mapping;
using native::required;
using runtime::Map;
using runtime::Value;

namespace {

// Links `record` under `parent` when the parent is numbered; processors and sections share it.
bool has_numbered_parent(const Value& parent) {
    // The `truthy` test runs first, so a null or empty parent answers false without being read as
    // a mapping.
    return runtime::truthy(parent) && is_set(mapping(parent), "sequence_number");
}

// The node's own full id, else the parent's full id and the section id joined by a dot.
Value section_fullid(const Map& node, const Value& parent, const Value& section_id) {
    // An absent `fullid` and an empty one are treated alike. Under a parent whose full id is
    // "t1.setup", section id "ping" gives "t1.setup.ping"; without a parent the node's own value
    // comes back as it is, even when empty.
    Value fullid = node.get("fullid", "");
    if (runtime::truthy(parent) && !runtime::truthy(fullid))
        fullid = runtime::text::format("{}.{}", native::text_form(mapping(parent).at("fullid")),
                                       native::text_form(section_id));
    return fullid;
}

// The mapping under `key` when it is present and not empty, else null.
Map* set_mapping(const Map& node, std::string_view key) {
    // The pointer aims into the report tree itself, so `_parse_section` can take values out of the
    // block. An empty mapping counts as absent, which makes the caller skip that block's keys.
    const Value* v = node.find(key);
    return v && v->is_map() && v->size() != 0 ? &v->as_map() : nullptr;
}

}  // namespace

// The parent's own `parents` list followed by the parent's number: parents [1, 2] and number 5
// give [1, 2, 5]. Both keys are read with `at`, so callers check `has_numbered_parent` first.
Value YamlResultParser::ancestors_of(const Value& parent) {
    const Map& map = parent.as_map();
    const Value& above_value = map.at("parents");
    const runtime::List& above = native::items(above_value);
    const Value& number = map.at("sequence_number");
    // Siblings share their parent's list, as nothing changes a record's ancestors once built;
    // it is made again when the parent, its ancestors or its number differ.
    if (ancestors_.is_list() && ancestors_parent_.is_map() && &ancestors_parent_.as_map() == &map &&
        ancestors_above_ == &above && ancestors_.as_list().size() == above.size() + 1 &&
        ancestors_.as_list().back() == number)
        return ancestors_;
    runtime::List out;
    out.reserve(above.size() + 1);
    out.insert(out.end(), above.begin(), above.end());
    out.push_back(number);
    ancestors_ = Value(std::move(out));
    // Holding the parent keeps its map alive, so the address comparison above cannot match a later
    // map that happens to reuse the same memory.
    ancestors_parent_ = parent;
    ancestors_above_ = &above;
    return ancestors_;
}

// Clears the list, the held parent and the raw pointer together, since the three are only
// meaningful as a set. `forget_walk` calls it at both ends of a job.
void YamlResultParser::forget_ancestors() noexcept {
    ancestors_ = Value();
    ancestors_parent_ = Value();
    ancestors_above_ = nullptr;
}

// Builds the record of one section without descending into its children; the flattening methods do
// that and pass this record on as the children's parent. The parent must therefore already carry
// its `id`, `fullid` and number when a child is parsed.
Value YamlResultParser::_parse_section(const Value& element, const Value& parent_dict) {
    Map& node = mapping(element);
    Map* result = set_mapping(node, "result");
    Map* logs = set_mapping(node, "logs");
    Map* xref_set = set_mapping(node, "xref");
    // Each key is added once, in the record's order, into a map sized for all of them (with
    // the `processors` the flattening adds and the link the section view may add).
    size_t keys = 15 + (result ? 2 : 0) + (logs ? 3 : 0) + (is_set(node, "testcase_type") ? 1 : 0) +
                  (runtime::truthy(parent_dict) ? 1 : 0) + (ADVERTISED_URL.empty() ? 0 : 1);
    if (xref_set) keys += 2 + is_set(*xref_set, "source_hash") + is_set(*xref_set, "git");
    // The base of 15 is the fourteen keys every record gets plus `processors`. A node with a
    // result, logs and a parent but no xref or testcase type needs 15 + 2 + 3 + 1 = 21, and one
    // more when `ADVERTISED_URL` is set. A new key below has to be counted here too.
    Value record = Value::new_map(keys);
    Map& out = record.as_map();

    if (result) {
        out.append("result", take(*result, "value", ""));
        out.append("result_reason", take(*result, "reason"));
        out.append("result_data", take(*result, "data"));
    } else {
        // The key exists even without a result block, but the reason and data keys do not.
        out.append("result", "");
    }
    if (logs) {
        out.append("log_file", take_required(*logs, "file"));
        // `begin` and `size` have defaults, and -1 keeps an absent size distinct from a real size
        // of 0.
        out.append("log_start", take(*logs, "begin", 0));
        out.append("log_size", take(*logs, "size", -1));
    }
    if (xref_set) {
        out.append("source_file", take(*xref_set, "file", ""));
        out.append("source_line", take(*xref_set, "line", 0));
    }
    // Looks the key up again rather than using `xref_set`, so a value that is present but empty or
    // no mapping still goes through `mapping`.
    if (const Value* xref_value = node.find("xref")) {
        Map& xref = mapping(*xref_value);
        if (is_set(xref, "source_hash")) out.append("source_hash", take(xref, "source_hash"));
        if (is_set(xref, "git")) out.append("git_info", take(xref, "git"));
    }

    out.append("start_time", _process_datetime(take_required(node, "starttime")));
    out.append("stop_time", _process_datetime(take_required(node, "stoptime")));
    out.append("run_time", _process_runtime(take_required(node, "runtime")));
    out.append("description", take(node, "description", ""));
    // Sibling records can hold the very same list, so a record's `parents` must not be edited in
    // place.
    out.append("parents", has_numbered_parent(parent_dict) ? ancestors_of(parent_dict) : Value::new_list());
    out.append("details", take(node, "details"));
    out.append("extra", take(node, "extra"));
    std::string section_type = native::lower(required(node, "type"));
    // Compared before the text is moved into the record on the next line.
    const bool testcase = section_type == "testcase";
    out.append("section_type", std::move(section_type));
    // Called only for its check: a node that has an `id` must still carry a `name`.
    required(node, "name");
    const Value* id = node.find("id");
    // The fallback reads `name` with `at` and not `take`, because `section_name` still needs it
    // below.
    Value section_id = id ? take(node, "id") : node.at("name");
    // Has to be built before `section_id` is moved into the record.
    Value fullid = section_fullid(node, parent_dict, section_id);
    out.append("section_id", std::move(section_id));
    out.append("section_name", take(node, "name"));
    if (testcase && is_set(node, "testcase_type")) out.append("testcase_type", take(node, "testcase_type"));
    out.append("fullid", std::move(fullid));
    // Any non-empty parent gives a `parent_id`, whereas `parents` above also asks for the parent's
    // number.
    if (runtime::truthy(parent_dict)) out.append("parent_id", mapping(parent_dict).at("id"));
    // Numbering comes last, so a node that fails earlier uses up no number. With the counter at 7
    // the record gets number 8 and the id "8".
    out.append("sequence_number", ++_sequence_number);
    out.append("id", std::to_string(_sequence_number));
    return record;
}

// Returns a list that starts with the plugin's own record, followed by its flattened sections. The
// plugin node is read with plain lookups here.
Value YamlResultParser::_parse_top_level_plugin(const Value& element, const Value& parent_dict) {
    const Map& node = mapping(element);
    Value record = Value::new_map();
    Map& out = record.as_map();

    out.set("start_time", _process_datetime(required(node, "starttime")));
    out.set("stop_time", _process_datetime(required(node, "stoptime")));
    out.set("run_time", _process_runtime(required(node, "runtime")));
    const Value& name = required(node, "name");
    out.set("section_name", name);
    out.set("section_id", node.get("id", name));
    out.set("section_type", native::lower(required(node, "type")));
    native::set_log_result_description(out, node);
    out.set("parents", has_numbered_parent(parent_dict) ? ancestors_of(parent_dict) : Value::new_list());
    out.set("parent_id", runtime::truthy(parent_dict) ? mapping(parent_dict).at("id") : Value());
    // Falls back to the bare section id; unlike `section_fullid`, the parent's full id is not put
    // in front.
    out.set("fullid", is_set(node, "fullid") ? node.at("fullid") : out.at("section_id"));
    out.set("source_file", node.get("testscript", ""));
    out.set("source_line", 0);
    out.set("sequence_number", ++_sequence_number);
    out.set("steps", Value::new_list());
    out.set("params", node.get("params"));
    out.set("extra", node.get("extra"));
    out.set("id", std::to_string(_sequence_number));

    Value records = Value::new_list();
    records.as_list().push_back(record);
    // The record must be complete by now, as the nested sections read its `id`, `fullid`,
    // `parents` and number.
    if (is_set(node, "sections")) flatten_plugin_sections(records.as_list(), element, record);
    return records;
}

void YamlResultParser::add_top_level_plugin(runtime::List& flat, const Value& element, const Value& parent_dict) {
    Value records = _parse_top_level_plugin(element, parent_dict);
    for (auto& r : records.as_list()) flat.push_back(std::move(r));
}

// Rewrites the report's own entries into records in place and returns the same list, so no new
// maps are made. Null or empty input gives a new empty list.
Value YamlResultParser::_parse_processor(const Value& element, const Value& parent_dict) {
    if (!runtime::truthy(element)) return Value::new_list();
    for (const Value& entry : native::items(element)) {
        Map& item = mapping(entry);
        // The rewrite below pops the raw keys, so a second pass over an aliased entry would find
        // them gone and number it again; the mark comes first to stop that.
        mark_walked(item);
        item.set("start_time", _process_datetime(item.pop("starttime", "")));
        item.set("stop_time", _process_datetime(item.pop("stoptime", "")));
        item.set("run_time", _process_runtime(item.pop("runtime", "")));
        if (is_set(item, "logs") && item.at("logs").is_map()) {
            // Held separately because adding keys may move the item's entries, and `logs` itself
            // is erased at the end.
            Value logs = item.at("logs");
            item.set("log_file", required(logs.as_map(), "file"));
            item.set("log_start", logs.as_map().get("begin", 0));
            item.set("log_size", logs.as_map().get("size", -1));
            item.erase("logs");
        }
        if (has_numbered_parent(parent_dict)) {
            item.set("parent_id", parent_dict.as_map().at("id"));
            item.set("parents", ancestors_of(parent_dict));
        } else {
            item.set("parents", Value::new_list());
        }
        // Only a mapping supplies a value, reason and data; in the other branch whatever `result`
        // held is replaced by empty text.
        if (is_set(item, "result") && item.at("result").is_map()) {
            Value result = item.at("result");  // held: the key is overwritten below
            item.set("result_reason", result.as_map().get("reason"));
            item.set("result_data", result.as_map().get("data"));
            item.set("result", result.as_map().get("value", ""));
        } else {
            item.set("result", "");
        }
        item.set("section_type", native::lower(item.pop("type", "")));
        item.set("section_name", item.pop("name", ""));
        // Must read the report's `id` before it is overwritten by the record id below. With `id`
        // "snap", counter 11 and parent full id "t1", the item ends with section id "snap", id
        // "12" and full id "t1.snap".
        item.set("section_id", item.get("id", item.at("section_name")));
        item.set("sequence_number", ++_sequence_number);
        item.set("id", std::to_string(_sequence_number));
        item.set("fullid", section_fullid(item, parent_dict, item.at("section_id")));
    }
    return element;
}

}  // namespace korvex::log::commands::parser
