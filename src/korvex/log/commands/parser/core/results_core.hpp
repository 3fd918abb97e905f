#pragma once
// The result model: the base of every results reader (`BaseResultsParser`), the view of one
// section record (`LogSection`), the view of one command execution found in a section's log
// (`LogExecute`) and the banner patterns of that scan (`Pattern`).
//
// Two parses share one name in the design. In C++:
//   - `parse()` is the reader's asynchronous parse (virtual). The base version just runs the
//     base parse; a reader overrides it, fills `results` and ends with `co_return parse_base();`.
//   - `parse_base()` is the synchronous base parse: it sets `meta`, `scripts`, `summary` and
//     builds `sections_dict`. `get_section` and `get_overview` run it on an unparsed object.
//
// Ownership: a parser is always held by `shared_ptr` (readers are built with make_shared);
// `archive` is non-owning (the archive outlives the results it parsed, see archive_base.hpp).
// Section views are held by `shared_ptr` in `sections_dict`, which builds each on its first
// lookup; a caller that awaits a view's read keeps its own `shared_ptr` to the view (or to the
// parser) for the whole call. The views share the record maps of `results` (no copies).
//
// Lookups and reads run on the event loop; no locks. Readers load their results files, and the
// reads do their file and XML work, off the loop (`runtime::aio::offload`); a native parse also
// walks and files its tasks on threads of its own, which hand everything back before it ends.
// Errors propagate as runtime errors (KeyError, TypeError, ValueError, FileNotFoundError,
// DecodeError, RuntimeError); nothing is caught here.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvex/log/commands/parser/core/section_index.hpp"
#include "runtime/aio/aio.hpp"
#include "runtime/fs/held_dir.hpp"
#include "runtime/uuid/uuid.hpp"
#include "runtime/value/value.hpp"

namespace re2 {
class RE2;
}

namespace korvex::log::commands {
class ArchiveBase;
}

namespace korvex::log::commands::parser {

class LogSection;
class LogExecute;
class KeptExecutions;

// The results service's advertised base address for section links; empty (no link) unless the
// program sets it before results are parsed.
extern std::string ADVERTISED_URL;

// The identifiers a reader is constructed with, besides its archive. Defaults as the viewer uses.
struct ParserOptions {
    std::string result_id;
    std::string uuid;
    bool store_results = false;
    std::string related_id = "N/A";
    std::string component = "N/A";
    std::string branch = "N/A";
    std::string created_by;
    // Absent: the one shared empty map (`default_meta_info()`).
    std::optional<runtime::Value> meta_info;
};

// The empty map shared by every parser built without `meta_info`.
runtime::Value default_meta_info();

class BaseResultsParser : public std::enable_shared_from_this<BaseResultsParser> {
public:
    explicit BaseResultsParser(ArchiveBase& archive, ParserOptions options = {});
    virtual ~BaseResultsParser() = default;
    BaseResultsParser(const BaseResultsParser&) = delete;
    BaseResultsParser& operator=(const BaseResultsParser&) = delete;

    ArchiveBase* archive;            // non-owning
    runtime::Value results;          // the result mapping: meta, summary, scripts
    int64_t _sequence_number = 0;    // the readers' record counter
    std::string uuid;                // options.uuid when set, else options.result_id
    std::string result_id;
    std::string related_id;
    std::string component;
    std::string branch;
    bool store_results = false;
    std::string created_by;
    runtime::Value meta_info;
    inline static const std::string BLANK;
    // Which run of its archive the model was read from, as the archive numbers them
    // (ArchiveBase::serves); set by the archive that parsed it.
    uint64_t archive_run = 0;

    // Parse products; null (and no index) until the base parse has run.
    runtime::Value meta;
    runtime::Value scripts;
    runtime::Value summary;
    std::optional<SectionIndex> sections_dict;

    // Memory the parse keeps besides `results`, for the budget of kept models: the section
    // index, and what a reader keeps for its answers.
    virtual uint64_t held_bytes() const;
    // The files the parse wrote into the archive's own directory (full paths) for its sections to
    // read (the xUnit reader's output log). What a parse writes there comes from the results file
    // alone: a parse writes it again, the same bytes at the same places. None by default.
    virtual std::vector<std::string> own_files() const { return {}; }

    // The reader's parse: fills `results` off and on the loop, then runs the base parse and
    // returns this object. The base version only runs the base parse.
    virtual runtime::aio::Task<std::shared_ptr<BaseResultsParser>> parse();

    // The archive's file `name` (a plain name at its root) as the parse opens it: below the
    // directory the archive holds for this parse (read_from), so that nothing put at
    // `archive->dir` meanwhile is read; the path in `archive->dir` when none is held. Any thread
    // the parse runs on.
    runtime::fs::FileAt archive_file(std::string_view name) const;
    // Set by the archive, on the loop, before and after one parse; null lets the directory go.
    void read_from(std::shared_ptr<const runtime::fs::HeldDir> dir) { held_dir_ = std::move(dir); }

    // The synchronous base parse; rebuilds every parse product; `_sequence_number` untouched.
    BaseResultsParser& parse_base();
    void prepare_sections();

    // The view indexed under `section_uuid` (texts compared exactly), or null.
    std::shared_ptr<LogSection> get_section(std::string_view section_uuid);
    // [{task_id, sequence_number}] per script, counted from 0. Needs the base parse.
    runtime::Value get_task_names() const;
    // A new map: every key of `meta`, then `summary`.
    runtime::Value get_overview();

    // The command executions kept with this model when the archive keeps it (see
    // KeptExecutions); made on first use. Loop thread only.
    KeptExecutions& kept_executions();
    // The results list's entry of this model while the archive keeps it: made at its first
    // listing (ArchiveCatalog::get_archives) and listed as it is after; null until then. Loop
    // thread only.
    runtime::Value kept_list_entry;

protected:
    // Draws the next job-wide record number and stores it as `sequence_number` and `id`.
    void number(runtime::Value& record);
    // Records filed ahead of the base parse by the reader, which `prepare_sections` takes over
    // (see SectionsAhead); consumed by the next base parse.
    std::optional<SectionsAhead> sections_ahead;

    // Appends the archive's and the caller's keys (archive_location, related_id, component,
    // branch, created_by, job = suite_name, meta_info) to a reader's job `meta` and installs it
    // as results["meta"].
    void finish_job_meta(runtime::Value& meta);

private:
    std::shared_ptr<KeptExecutions> kept_executions_;
    std::shared_ptr<const runtime::fs::HeldDir> held_dir_;
};

// One execution found in a section's log. Fields absent in the design's open attribute set are
// empty optionals; `to_json` writes only those present.
class LogExecute {
public:
    struct Opening {
        int64_t start_line = 0;
        runtime::Value start_time;       // text or null
        std::string logfile;
        runtime::Value parent_id;        // the section's section_id, null when absent
        std::string execute_id;
        int64_t section_log_start = 0;
        int64_t section_log_size = -1;
        std::string device;
        std::string execute_type;
        std::optional<std::string> title;
    };

    // Stores the fields, then normalises `execute_type`.
    LogExecute(ArchiveBase& archive, Opening opening);

    ArchiveBase* archive;  // non-owning
    int64_t start_line;
    runtime::Value start_time;
    std::string logfile;
    runtime::Value parent_id;
    std::string execute_id;
    int64_t section_log_start;
    int64_t section_log_size;
    std::string device;
    std::string execute_type;
    std::optional<std::string> title;
    int64_t end_line = 0;
    runtime::Value stop_time;
    std::optional<std::string> logs;

    // "executing" -> "execute", "configure" -> "config"; others unchanged.
    void _format_type();
    // {execute_id, title?, execute_type, device, start_time, logs?}
    runtime::Value to_json() const;
    // The execution's lines as a line page of the section window: count is the window's lines.
    runtime::aio::Task<runtime::Value> read_logs() const;
};

using Executions = std::vector<std::shared_ptr<LogExecute>>;

// A view over one section record (`data`, the very map held in `results`).
class LogSection {
public:
    // Converts log_start/log_size (runtime int(): ValueError/TypeError on bad values).
    // Touches no file. Adds `light_logviewer_url` to the record when ADVERTISED_URL and
    // `result_id` are both set. `paths`, when given, joins the log file path (see LogPaths).
    LogSection(ArchiveBase& archive, runtime::Value section, runtime::Value host, std::string result_id = "",
               LogPaths* paths = nullptr);
    // What the constructor does to a record, without the view: the same checks and errors, and
    // the same `light_logviewer_url`. A view built on the record later is given no `result_id`.
    static void prepare_record(runtime::Value& section, const std::string& result_id);

    runtime::Value data;   // the record map (shared)
    ArchiveBase* archive;  // non-owning
    int64_t log_start = 0;
    int64_t log_size = -1;
    // dir / log_file (an absolute log_file stands for itself); empty when the record has none.
    // Reads refuse one that lands outside dir (ArchiveBase::log_base: the own directory for the
    // viewer's own log).
    std::string logfile;
    runtime::Value host;   // text or null

    // Mapping access on the record: `at` raises KeyError; `get` gives the fallback only when absent.
    const runtime::Value& at(std::string_view key) const { return data.at(key); }
    const runtime::Value& operator[](std::string_view key) const { return data.at(key); }
    runtime::Value get(std::string_view key, runtime::Value fallback = {}) const { return data.get(key, std::move(fallback)); }
    bool contains(std::string_view key) const noexcept { return data.contains(key); }
    size_t size() const noexcept { return data.size(); }
    // Views compare as mappings (by record); the hash is the view's identity.
    friend bool operator==(const LogSection& a, const LogSection& b) { return a.data == b.data; }
    size_t hash() const noexcept;

    // True when the line holds `host` and at least four ": " separators. TypeError without host.
    bool _has_line_prefix(std::string_view line) const;
    // Text after the first "T" of the third ": " field, up to the next "T"; null when absent.
    static runtime::Value _get_time(std::string_view line);

    // Robot Framework messages of this section from dir/output.xml: {count, file_content:
    // [[timestamp, level, text|null]...]}; `limit` -1 means all from `offset`.
    runtime::aio::Task<runtime::Value> get_robot_log_content(int64_t offset, int64_t limit) const;

    // One scan of the section's lines for command, config and ping executions (never cached).
    runtime::aio::Task<Executions> child_execute() const;
    // The same scan, each execution handed to `sink` as it closes, with the 16 bytes of its id
    // (on the thread that scans; both are valid during the call only) instead of listed.
    using ExecutionSink = std::function<void(const LogExecute&, const runtime::uuid::Bytes&)>;
    runtime::aio::Task<void> scan_executions(ExecutionSink sink) const;
    runtime::aio::Task<runtime::Value> all_executions() const;
    runtime::aio::Task<std::shared_ptr<LogExecute>> get_execution(std::string execution_uuid) const;

    // Byte page of the section window, or the Robot Framework message page for robot results.
    // RuntimeError "Section {} doesn't have a logfile." without a readable log.
    runtime::aio::Task<runtime::Value> read_logs(int64_t offset = 0, int64_t limit = 0) const;
    // Line page of the section window (offset and limit both given or both absent).
    runtime::aio::Task<runtime::Value> read_log_lines(std::optional<int64_t> offset = std::nullopt,
                                                      std::optional<int64_t> limit = std::nullopt) const;
};

// The banner patterns of the execution scan, compiled once; applied as anchored full matches.
struct Pattern {
    static const re2::RE2& pattern_command();      // groups device, execute_type, title
    static const re2::RE2& pattern_config_ping();  // groups device, execute_type
    static const re2::RE2& pattern_ping_ip();      // group ip
};

}  // namespace korvex::log::commands::parser
