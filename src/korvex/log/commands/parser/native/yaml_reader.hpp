#pragma once
// The reader of the job runner's own results report, "results.json" or else "results.yaml" in
// the archive's directory. Both forms hold the same document; only the mapping under its
// "report" key is read. `parse` loads the file on the CPU pool, then, on the loop, fills
// `results` (meta, summary, scripts) and ends in the base parse.
//
// The builders turn the report's trees of tasks, plugins, sections and processors into flat,
// numbered section records (ids from `_sequence_number`); processor items of the loaded report
// are rewritten in place and become records themselves, and summary blocks without `total`
// get one written into them. Errors leave `parse` as raised (KeyError "'key'" for a missing
// required key, TypeError for a value of the wrong kind, the loaders' errors); nothing is
// caught except in the plugin-summary fallback. A tree nested deeper than `kMaxNesting`
// levels, or one that reaches a node twice (YAML aliases), fails with ValueError rather than
// exhausting the stack or memory; `_parse_job` starts each walk afresh.
//
// Built with make_shared (see BaseResultsParser). `parse` runs the load, the build and the base
// parse on a CPU worker, the reader being that parse's alone until it completes (the tasks are
// walked on a thread of the parse's own while the worker reads the rest, see `load_and_walk`);
// otherwise loop thread only, except the two loaders, which only read the file and may run on
// any thread. In a report read from JSON, or from YAML without aliases, each node is freed as
// soon as the walk is done with it (see `done_with`; a task walked while the load runs is freed
// whole, by the loading thread), so the whole document and all records are never resident
// together; what is left of it is freed on another worker.
#include <cstddef>
#include <memory>
#include <unordered_set>

#include "korvex/log/commands/parser/core/base_parser.hpp"
#include "runtime/value/value.hpp"

namespace korvex::log::commands::parser {

class YamlResultParser : public BaseResultsParser {
public:
    using BaseResultsParser::BaseResultsParser;

    // Section levels below a task or plugin that the flattening follows.
    static constexpr int kMaxNesting = 256;

    // The value under "report" of results.yaml / results.json (a new empty map when absent).
    runtime::Value get_yaml_data();
    runtime::Value get_json_data();

    // JSON wins when both files exist; neither: FileNotFoundError
    // "Cannot find results.json or reuslts.yaml".
    runtime::aio::Task<std::shared_ptr<BaseResultsParser>> parse() override;

    void _parse_job_summary(const runtime::Value& element);
    void _parse_job_info(const runtime::Value& root_element);
    void _parse_job(const runtime::Value& root_element);
    runtime::Value _parse_job_plugins(const runtime::Value& element);
    runtime::Value _parse_top_level_plugin(const runtime::Value& element, const runtime::Value& parent_dict = {});
    runtime::Value _parse_script_info(const runtime::Value& script_element);
    runtime::Value _parse_script(const runtime::Value& element);
    runtime::Value _flat_plugin_sections(const runtime::Value& element, const runtime::Value& parent_dict = {});
    runtime::Value _flat_sections(const runtime::Value& element, const runtime::Value& parent_dict = {});
    runtime::Value _parse_section(const runtime::Value& element, const runtime::Value& parent_dict = {});
    // The same list, its items rewritten into processor records; an empty list when not set.
    runtime::Value _parse_processor(const runtime::Value& element, const runtime::Value& parent_dict = {});
    // A new summary record; writes the computed `total` into a block that lacks one.
    runtime::Value _parse_summary(const runtime::Value& element);

    // The first run of six or more Unicode decimal digits, else the text unchanged; TypeError
    // for a non-text.
    static runtime::Value _parse_result_id(const runtime::Value& str_);
    static runtime::Value _process_runtime(const runtime::Value& runtime);
    // Date-time values and "YYYY-MM-DD HH:MM:SS" texts to ISO-8601 text; non-texts to null.
    static runtime::Value _process_datetime(runtime::Value dt);

private:
    class NodeGuard;
    // The flattenings append their records to `flat` in order rather than returning lists
    // that each level would copy into its parent's.
    void flatten_sections(runtime::List& flat, const runtime::Value& element, const runtime::Value& parent_dict);
    void flatten_plugin_sections(runtime::List& flat, const runtime::Value& element,
                                 const runtime::Value& parent_dict);
    void add_top_level_plugin(runtime::List& flat, const runtime::Value& element, const runtime::Value& parent_dict);
    void add_processors(runtime::List& flat, const runtime::Value& element, const runtime::Value& parent_dict);
    // The value under `key` of a report node, or `fallback`. Copied, not moved, even where the
    // node is dropped next: a text moved out would stay live between the freed parts of its node
    // and cut them into pieces too small for the next records, which then take fresh memory
    // (a 100k-section parse peaks some 30 MiB higher). Containers are shared handles either way.
    runtime::Value take(runtime::Map& node, std::string_view key, runtime::Value fallback = {}) const;
    // As `take`, with KeyError("'key'") when absent.
    runtime::Value take_required(runtime::Map& node, std::string_view key) const;
    // Frees a node the walk is done with (an item of its parent's list) when no other point of
    // the document can reach it; otherwise leaves it.
    void done_with(const runtime::Value& node) const;
    // Loads the report, builds the records and runs the base parse: the whole parse, on a worker.
    void parse_on_worker();
    // How `load_and_walk` ended: the report walked (meta, summary and scripts made; `document`
    // holds what is left of it to free); the document loaded but nothing walked (`document` is
    // it); or nothing kept, the parse to be done again from the file, load then walk (reader
    // state as before the call).
    enum class Walk { Done, Loaded, Redo };
    // Loads `file` on a thread of its own and walks each task as soon as it is read, while the
    // rest is read. The result is kept only where it is that of a walk after the load: the
    // report's `plugins` read before its `tasks`, no key of the path to them written twice, no
    // YAML alias, no error anywhere (an error leaves the first error to the walk after the load).
    Walk load_and_walk(const runtime::fs::FileAt& file, bool json, runtime::Value& document, bool& aliased);
    // The steps of `_parse_job`: the job plugins under `which` of the job's `plugins` (null when
    // absent), and one task (the task node is left to the caller to free).
    void add_job_plugins(runtime::List& scripts, const runtime::Value* plugins, std::string_view which);
    void add_task(runtime::List& scripts, const runtime::Value& task);
    // Drops what a walk keeps between nodes (walked nodes, the shared ancestors list).
    void forget_walk() noexcept;
    // Records `node` as reached by the current walk; ValueError when it was reached before.
    void mark_walked(const runtime::Map& node);
    // The record of the owner's `summary`; when it counts zero tasks, that of its
    // `pluginsummary` instead, if that can be made.
    runtime::Value summary_of(const runtime::Map& owner);

    // The ancestors list of a record's children: the parent's ancestors and its number. One
    // list serves all children of the last parent asked about (see forget_ancestors).
    runtime::Value ancestors_of(const runtime::Value& parent);
    // Drops the shared list and the parent it was made for; each walk starts without them.
    void forget_ancestors() noexcept;

    // Nodes of the current walk, so a node reached twice (an alias) cannot multiply the work.
    std::unordered_set<const runtime::Map*> walked_;
    // False while the walk is over a document where no node can repeat (JSON, YAML without
    // aliases).
    bool nodes_may_repeat_ = true;
    // True while walking tasks handed over by a load still running: walked nodes are not freed
    // one by one but with their task, on the loading thread (see load_and_walk).
    bool keep_walked_ = false;
    int nesting_ = 0;
    // The last list made by ancestors_of, the parent record it was made for (held) and the
    // parent's own ancestors list it copied.
    runtime::Value ancestors_;
    runtime::Value ancestors_parent_;
    const runtime::List* ancestors_above_ = nullptr;
};

}  // namespace korvex::log::commands::parser
