#pragma once
// Task-log records, their line formats and the screen and task-log handlers of a test run.
//
// Every record built after the first of these formatters is constructed is a BrellumLogRecord:
// numbered per process, with host name, tags, application and message names and a severity.
// A record whose text spans several lines is written as one line per part, each with a full
// header, so every task-log line can be read by itself:
//   7: host1: 2024-05-06T07:08:09: %SCRIPT-6-INFO: %[pid=4242][pname=main]: hello
//
// `init()` builds the two managed handlers (task log, screen) and arranges for them to be
// closed at exit; it attaches neither to a logger.
//
// Threads: sequence numbers are drawn atomically per process; a record is formatted by its
// logger's handlers one after another in the logging thread; each handler switches, appends and
// closes under its own re-entrant lock, and writes under it too (taken shared by a task log's
// writes to a plain append file, which land whole by themselves).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvex/log/colour.hpp"
#include "runtime/logging/handler.hpp"
#include "runtime/logging/record.hpp"

namespace korvex::log::brellum {

// Level name -> severity, in this order; unknown names take the "INFO" entry.
extern const std::vector<std::pair<std::string_view, int>> BRELLUM_MSG_SEV_MAP;

// The next sequence number of process `pid` (0, 1, 2, ...); thread-safe. A forked child
// numbers its own records from 0 under its own pid and keeps its parent's counters.
int64_t next_sequence_number(long pid);

// Name rules, exposed for the record and for tests.
std::string application_name(std::string_view logger_name);                 // upper-cased
std::string message_name(std::string_view logger_name, std::string_view levelname);
int severity(std::string_view levelname);
// Splits at the runtime's line boundaries (LF, CR, CR LF, VT, FF, 0x1C-0x1E, U+0085, U+2028,
// U+2029); a boundary at the very end starts no empty line.
std::vector<std::string_view> split_lines(std::string_view text);
// Whether `text` holds any of those boundaries (a quick test before splitting).
bool has_line_boundary(std::string_view text);

// Tags in insertion order; text "%[k=v][k2=v2]: ", or "" when empty.
//
// A record's own tags (pid, pname, then tid, tname, then part) are kept in fixed fields, so a
// record builds no mapping; the general form is made the first time a caller sets another key
// or asks for the entries.
class BrellumLogTags {
public:
    BrellumLogTags() = default;
    BrellumLogTags(std::initializer_list<std::pair<std::string, runtime::Value>> entries);
    void set(std::string_view key, runtime::Value value);
    const runtime::Value* find(std::string_view key) const;
    size_t size() const;
    const std::vector<std::pair<std::string, runtime::Value>>& entries() const;
    std::string text() const;
    void append_text(std::string& out) const;
    // The text "%[pid=..][pname=..]" (with the thread's tags when set), without the closing ": ",
    // when the process and thread tags are all the tags; else "" (the line then takes `append_text`).
    std::string_view process_only_text() const {
        if (general_ || !fixed_.process || fixed_.part) return {};
        if (!rendered_valid_ || rendered_thread_ != fixed_.thread) render_process();
        return rendered_;
    }
    BrellumLogTags copy() const { return *this; }

    // The fixed fields, in this order. Inline: every record sets them.
    void set_process(long pid, const std::string& pname) {
        if (general_ || fixed_.process || fixed_.thread || fixed_.part) return set_general("pid", static_cast<long long>(pid), "pname", pname);
        fixed_.process = true;
        if (fixed_.pid != pid || !runtime::logging::same_text(fixed_.pname, pname)) {
            fixed_.pid = pid;
            fixed_.pname = pname;
            rendered_valid_ = false;
        }
    }
    void set_thread(uint64_t tid, const std::string& tname) {
        if (general_ || fixed_.thread || fixed_.part) return set_general("tid", static_cast<long long>(tid), "tname", tname);
        fixed_.thread = true;
        if (fixed_.tid != tid || !runtime::logging::same_text(fixed_.tname, tname)) {
            fixed_.tid = tid;
            fixed_.tname = tname;
            rendered_valid_ = false;
        }
    }
    void set_part(std::string part);
    // No tags; the fixed fields' texts keep their room.
    void clear() {
        fixed_.process = fixed_.thread = fixed_.part = false;
        general_ = false;
        if (!entries_.empty()) entries_.clear();
    }

private:
    void set_general(std::string_view id_key, long long id, std::string_view name_key, const std::string& name);
    void append_thread_tag(std::string& out) const;
    void render_process() const;
    void to_general() const;

    struct Fixed {
        bool process = false, thread = false, part = false;
        long pid = 0;
        std::string pname;
        uint64_t tid = 0;
        std::string tname;
        std::string part_text;
    };
    Fixed fixed_;
    mutable bool general_ = false;
    // The text of the process and thread tags as last written, while their values stay: a
    // thread's record is rebuilt with the same ones record after record.
    mutable std::string rendered_;
    mutable bool rendered_thread_ = false;
    mutable bool rendered_valid_ = false;
    mutable std::vector<std::pair<std::string, runtime::Value>> entries_;
};

// The fields a task-log line reads, shared by records and their parts.
struct BrellumFields {
    int64_t seqnum = 0;
    std::string hostname;
    BrellumLogTags tags;
    std::string brellum_appname;
    int brellum_sev = 6;
    std::string brellum_msgname;

    std::optional<runtime::Value> field(std::string_view key) const;
    bool append_field(std::string_view key, std::string& out) const;
};

class BrellumLogRecordPart;

class BrellumLogRecord : public runtime::logging::LogRecord, public BrellumFields {
public:
    explicit BrellumLogRecord(const runtime::logging::RecordArgs& args);
    ~BrellumLogRecord() override;

    // The record itself when `message` has fewer than two lines, else its parts, built once
    // (the later parts draw their numbers then) and reused by every later call.
    std::vector<runtime::logging::LogRecord*> lines();
    // True when `lines()` would yield the record alone, known without building anything.
    bool is_single_line() const;
    const std::vector<std::unique_ptr<BrellumLogRecordPart>>* parts() const { return parts_ ? &*parts_ : nullptr; }

    std::optional<runtime::Value> attribute(std::string_view key) const override;
    bool append_attribute(std::string_view key, std::string& out) const override;
    bool rebuild(runtime::logging::RecordFactory factory, const runtime::logging::RecordArgs& args) override;
    size_t kept_room() const override;

private:
    // The task-log fields of a record whose base fields are set.
    void set_fields();

    std::optional<std::vector<std::unique_ptr<BrellumLogRecordPart>>> parts_;
};

// One line of a multi-line record: a copy of the record's attributes with its own number,
// the tag part="{record seqnum}.{index}/{total}" and the line as its message.
class BrellumLogRecordPart : public runtime::logging::LogRecord, public BrellumFields {
public:
    BrellumLogRecordPart(const BrellumLogRecord& record, std::string_view message, int index, int total);
    std::optional<runtime::Value> attribute(std::string_view key) const override;
    bool append_attribute(std::string_view key, std::string& out) const override;
};

runtime::logging::LogRecordPtr brellum_record_factory(const runtime::logging::RecordArgs& args);
// Builds the process-wide state records use (counters, caches) before any record exists: state
// built lazily by a thread while another one forks would be half-built in the child.
void prepare_record_state();
// Test seam: where records read the host name (nullptr restores the operating system's).
void set_hostname_source(std::string (*source)());

}  // namespace korvex::log::brellum

#include "korvex/log/brellum/brellum_formatters.hpp"
#include "korvex/log/brellum/brellum_handlers.hpp"
