// The report's trees into script entries with flat, ordered section lists.
#include "korvex/log/commands/parser/native/yaml_reader.hpp"
#include "korvex/log/commands/parser/native/yaml_reader_nodes.hpp"
#include "runtime/error.hpp"
#include "runtime/text/format.hpp"

namespace korvex::log::commands::parser {

using native::is_set;
using native::items;
using native::mapping;
using native::required;
using runtime::Map;
using runtime::Value;

// Bounds the recursion of the flattenings: one guard per level, the task or plugin node at the
// root being level 0.
class YamlResultParser::NodeGuard {
public:
    // The root raises the count to 1, so `kMaxNesting` levels below it bring the count to
    // `kMaxNesting + 1`, the highest value accepted. The next level is refused.
    NodeGuard(YamlResultParser& reader, const Map& node) : reader_(reader) {
        if (++reader_.nesting_ > kMaxNesting + 1) {
            --reader_.nesting_;
            throw runtime::ValueError(
                runtime::text::format("results report nests sections deeper than {} levels", kMaxNesting));
        }
        try {
            reader_.mark_walked(node);
        } catch (...) {
            // A constructor that throws gets no destructor call, so the level counted above has to
            // be given back by hand here, as in the depth check.
            --reader_.nesting_;
            throw;
        }
    }
    ~NodeGuard() { --reader_.nesting_; }
    // A copy would lower the count a second time when it is destroyed.
    NodeGuard(const NodeGuard&) = delete;
    NodeGuard& operator=(const NodeGuard&) = delete;

private:
    YamlResultParser& reader_;
};

void YamlResultParser::mark_walked(const Map& node) {
    // A YAML alias can place one node at many points of the tree, so a small file could ask
    // for an exponential number of records; the job runner never writes a node twice. A
    // document without aliases cannot hold one node twice.
    if (!nodes_may_repeat_) return;
    // Nodes are told apart by address, so two nodes with equal content do not clash.
    if (!walked_.insert(&node).second)
        throw runtime::ValueError("results report reaches the same node twice (repeated alias)");
}

// Call it only when the node's whole subtree has been turned into records. Where nodes may repeat,
// nothing is dropped, since an alias elsewhere may still lead to the same node.
void YamlResultParser::done_with(const Value& node) const {
    // The node is an item of its parent's list, which the document owns: dropping it there frees
    // it now, while its memory is warm and can serve the next records.
    if (!nodes_may_repeat_ && !keep_walked_) const_cast<Value&>(node) = Value();
}

namespace {

// The list of plugin nodes under `pre` or `post` of a node's `plugins` mapping. Returned by
// value: the caller keeps it alive while it walks the items (add_job_plugins reads a job's).
Value plugin_nodes(const Map& node, std::string_view which) {
    const Value* plugins = node.find("plugins");
    if (!plugins) return Value::new_list();
    // An absent list comes back empty, so the loops in `_parse_script` need no check of their own.
    return mapping(*plugins).get(which, Value::new_list());
}

// The processor list under `pre` or `post` of a node's `processors` mapping, or null.
Value processor_list(const Map& node, std::string_view which) {
    const Value* processors = node.find("processors");
    if (!processors) return Value();
    // Null is a valid answer here: `_parse_processor` turns it into an empty list.
    return mapping(*processors).get(which);
}

// The runtime's dirname: the text up to the last slash, trailing slashes dropped unless that
// leaves nothing ("/check.py" -> "/", "//x.py" -> "//", "check.py" -> "").
std::string dirname(const Value& path) {
    if (!path.is_text()) throw runtime::TypeError(std::string("expected str, got '") + runtime::type_name(path) + "'");
    const std::string& p = path.as_text();
    size_t slash = p.rfind('/');
    // The slash is kept at first so that a root path can be recognised. "jobs//t.py" gives
    // "jobs//", which is then trimmed to "jobs"; a head of slashes alone skips the trimming.
    std::string head = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
    if (head.find_first_not_of('/') != std::string::npos) head.erase(head.find_last_not_of('/') + 1);
    return head;
}

bool ends_with(const std::string& s, std::string_view tail) {
    // The length test must come first, as the subtraction would wrap around for a text shorter
    // than the tail.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// Walks the job's `pre` plugins, then the tasks, then the `post` plugins. Records are numbered as
// they are built, so this order also sets their sequence numbers across the whole job.
void YamlResultParser::_parse_job(const Value& root_element) {
    const Map& report = mapping(root_element);
    forget_walk();
    // The destructor also runs when the walk throws, so neither node addresses nor the cached
    // parent outlast this job.
    struct ForgetWalk {
        YamlResultParser& reader;
        ~ForgetWalk() { reader.forget_walk(); }
    } forget{*this};

    Value scripts = Value::new_list();
    // Stored before it is filled: `results` and `scripts` share one list, so the entries added
    // below appear in both.
    results["scripts"] = scripts;
    add_job_plugins(scripts.as_list(), report.find("plugins"), "pre");
    Value tasks = report.get("tasks", Value::new_list());
    for (const Value& task : items(tasks)) {
        add_task(scripts.as_list(), task);
        // The task's entry is finished and the later steps read only `plugins`, so the node can
        // go.
        done_with(task);
    }
    add_job_plugins(scripts.as_list(), report.find("plugins"), "post");
}

void YamlResultParser::forget_walk() noexcept {
    walked_.clear();
    forget_ancestors();
}

void YamlResultParser::add_job_plugins(runtime::List& scripts, const Value* plugins, std::string_view which) {
    Value nodes = plugins ? mapping(*plugins).get(which, Value::new_list()) : Value::new_list();
    for (const Value& plugin : items(nodes)) scripts.push_back(_parse_job_plugins(plugin));
}

// The entry is pushed only after all three parts are built, so a task that throws leaves no
// partial entry in the list.
void YamlResultParser::add_task(runtime::List& scripts, const Value& task) {
    Value meta = _parse_script_info(task);
    Value sections = _parse_script(task);
    Value summary = summary_of(mapping(task));
    scripts.push_back(Map{{"meta", meta}, {"sections", sections}, {"summary", summary}});
}

// The node's `name` becomes the `task_id` and its `logfile` the `name`. `sections` and `summary`
// appear in the entry only when the node has them, and the summary is read directly, without the
// plugin fallback of `summary_of`.
Value YamlResultParser::_parse_job_plugins(const Value& element) {
    const Map& node = mapping(element);
    Value entry = Value::new_map();
    entry["meta"] = Map{{"task_id", node.get("name", "")}, {"name", node.get("logfile", "")}, {"path", ""}};
    if (is_set(node, "sections")) entry["sections"] = _parse_top_level_plugin(element);
    if (is_set(node, "summary")) entry["summary"] = _parse_summary(node.at("summary"));
    return entry;
}

Value YamlResultParser::_parse_script_info(const Value& script_element) {
    const Map& node = mapping(script_element);
    Value task_id = required(node, "id");
    const Value& name = required(node, "name");
    if (!name.is_text())
        throw runtime::TypeError(std::string("'") + runtime::type_name(name) + "' object has no attribute 'endswith'");
    std::string script_name = name.as_text();
    // "check" becomes "check.py", while "check.py" stays as it is.
    if (!ends_with(script_name, ".py")) script_name += ".py";
    return Map{{"task_id", task_id}, {"name", script_name}, {"path", dirname(node.get("testscript", ""))}};
}

// Returns one flat list: the script's own record, its `pre` plugins, its sections, then its `post`
// plugins. The script record is the root of the ancestry, with a null `parent_id` and no
// `parents`, and has to be numbered before anything below it is parsed.
Value YamlResultParser::_parse_script(const Value& element) {
    const Map& node = mapping(element);
    Value record = Value::new_map();
    Map& out = record.as_map();

    out.set("start_time", _process_datetime(node.get("starttime", "")));
    out.set("stop_time", _process_datetime(node.get("stoptime", "")));
    out.set("run_time", _process_runtime(node.get("runtime", "")));
    const Value& name = required(node, "name");
    out.set("section_name", name);
    out.set("section_id", node.get("id", name));
    out.set("section_type", "testscript");
    if (is_set(node, "script_type")) out.set("testscript_type", node.at("script_type"));
    native::set_log_result_description(out, node);
    out.set("parent_id", Value());
    out.set("parents", Value::new_list());
    out.set("fullid", is_set(node, "fullid") ? node.at("fullid") : out.at("section_id"));
    out.set("source_file", node.get("testscript", ""));
    out.set("source_line", 0);
    if (is_set(node, "testscript_hash")) out.set("source_hash", node.at("testscript_hash"));
    out.set("sequence_number", ++_sequence_number);
    out.set("id", std::to_string(_sequence_number));
    out.set("params", node.get("params"));
    out.set("extra", node.get("extra"));
    if (is_set(node, "xref")) {
        const Map& xref = mapping(node.at("xref"));
        if (is_set(xref, "git")) out.set("git_info", xref.at("git"));
    }

    Value flat = Value::new_list();
    runtime::List& out_list = flat.as_list();
    // The list entry and `record` are the same map, so keys set later, such as `processors` in
    // `flatten_sections`, show up in the entry as well.
    out_list.push_back(record);
    Value pre = plugin_nodes(node, "pre");
    for (const Value& plugin : items(pre)) add_top_level_plugin(out_list, plugin, record);
    flatten_sections(out_list, element, record);
    Value post = plugin_nodes(node, "post");
    for (const Value& plugin : items(post)) add_top_level_plugin(out_list, plugin, record);
    return flat;
}

Value YamlResultParser::_flat_sections(const Value& element, const Value& parent_dict) {
    Value flat = Value::new_list();
    flatten_sections(flat.as_list(), element, parent_dict);
    return flat;
}

Value YamlResultParser::_flat_plugin_sections(const Value& element, const Value& parent_dict) {
    Value flat = Value::new_list();
    flatten_plugin_sections(flat.as_list(), element, parent_dict);
    return flat;
}

void YamlResultParser::add_processors(runtime::List& flat, const Value& element, const Value& parent_dict) {
    Value processors = _parse_processor(element, parent_dict);
    const runtime::List& records = processors.as_list();
    // Copied and not moved, because the list can be the report's own processor list, handed back
    // by `_parse_processor`.
    flat.insert(flat.end(), records.begin(), records.end());
}

// Appends in depth-first order: the node's record, its `pre` processors, its children, its `post`
// processors. If the section gets number 4 and has one of each, with a childless child, they get
// 5, 6 and 7.
void YamlResultParser::flatten_sections(runtime::List& flat, const Value& element, const Value& parent_dict) {
    const Map& node = mapping(element);
    NodeGuard guard(*this, node);

    const Value& type = required(node, "type");
    // "Task" is matched exactly as spelled; the other grouping types are matched in any letter
    // case.
    bool grouping = (type.is_text() && type.as_text() == "Task");
    if (!grouping) {
        std::string lowered = native::lower(type);
        grouping = lowered == "prejobplugin" || lowered == "postjobplugin" || lowered == "standalone";
    }
    // A grouping node adds no record of its own, so its children and processors attach to the
    // caller's record.
    Value current = parent_dict;
    if (!grouping) {
        current = _parse_section(element, parent_dict);
        flat.push_back(current);
    }
    // For a grouping node this sets the key on the caller's record, replacing an earlier value.
    mapping(current).set("processors", Value::new_map());

    add_processors(flat, processor_list(node, "pre"), current);
    if (is_set(node, "sections"))
        for (const Value& child : items(node.at("sections"))) {
            flatten_sections(flat, child, current);
            // Safe to drop only here, after the recursive call has read the child and everything
            // under it.
            done_with(child);
        }
    add_processors(flat, processor_list(node, "post"), current);
}

// Differs from `flatten_sections` in that any type ending in "plugin" is a grouping node, and a
// grouping node adds no `pre` processors and leaves the caller's `processors` alone.
void YamlResultParser::flatten_plugin_sections(runtime::List& flat, const Value& element, const Value& parent_dict) {
    const Map& node = mapping(element);
    NodeGuard guard(*this, node);

    const Value& type = required(node, "type");
    bool grouping = ends_with(native::lower(type), "plugin") || native::lower(type) == "standalone";
    Value current = parent_dict;
    if (!grouping) {
        current = _parse_section(element, parent_dict);
        flat.push_back(current);
        current.as_map().set("processors", Value::new_map());
        add_processors(flat, processor_list(node, "pre"), current);
    }
    if (is_set(node, "sections"))
        for (const Value& child : items(node.at("sections"))) {
            flatten_plugin_sections(flat, child, current);
            done_with(child);
        }
    // `current` can be empty when a grouping node was given no parent; its `post` processors are
    // then left out. Otherwise they attach to `current`, for grouping nodes too.
    if (runtime::truthy(current)) add_processors(flat, processor_list(node, "post"), current);
}

}  // namespace korvex::log::commands::parser
