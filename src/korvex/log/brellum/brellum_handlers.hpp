#pragma once
// The screen and task-log handlers and the two managed instances. Part of brellum.hpp.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/logging/handler.hpp"
#include "runtime/logging/stream.hpp"

namespace korvex::log::brellum {

// Writes to the process's standard output as it is at each record (unless given a stream),
// coloured by default. Assigning `coloured` always installs a fresh formatter.
class ScreenHandler : public runtime::logging::StreamHandler {
public:
    explicit ScreenHandler(std::shared_ptr<runtime::logging::Stream> stream = nullptr, bool coloured = true);

    std::shared_ptr<runtime::logging::Stream> stream() override;
    // No stream returns the handler to following the standard output.
    void set_stream(std::shared_ptr<runtime::logging::Stream> stream) override;
    // Writes to `stream()` as it is at this record.
    void emit_prepared(std::string& text) override;
    bool coloured() const { return coloured_; }
    void set_coloured(bool coloured);
    // "< ScreenHandler - <stdout> >"
    std::string text();

protected:
    virtual const char* class_name() const { return "ScreenHandler"; }

private:
    bool coloured_ = true;
};

class TaskLogHandler;

// The settings of `TaskLogHandler::next_fork_logfile` for as long as it lives; its end puts
// them back, also when it ends by an exception. Create it before forking and keep it until the
// child has been forked.
class ForkLogfileScope {
public:
    ~ForkLogfileScope();
    ForkLogfileScope(const ForkLogfileScope&) = delete;
    ForkLogfileScope& operator=(const ForkLogfileScope&) = delete;

private:
    friend class TaskLogHandler;
    ForkLogfileScope(TaskLogHandler& handler, bool previous_consolidate, bool registered)
        : handler_(handler), previous_consolidate_(previous_consolidate), registered_(registered) {}
    TaskLogHandler& handler_;
    bool previous_consolidate_;
    bool registered_;
};

// Writes task-log lines to the current task-log file (the null device when there is none).
// Callers switch files with `changeFile`, append other files with `concatenateLog` and close;
// each of these holds the handler's lock for its whole run, so no record is written meanwhile.
//
// Forked children (started with runtime::process::fork): with forking enabled, a child switches
// at once to a log of its own, `forked_log_pattern` ("<parent>:pid-<pid>") or the name set by
// `next_fork_logfile`. With consolidation, the child's log is appended to the parent's log at
// the child's exit, under an exclusive flock of the parent's log, and the job runner (when
// loaded) learns the offset of the block. Once consolidation has been switched on, every
// write of this handler takes the same flock, so no record lands inside a child's block.
class TaskLogHandler : public runtime::logging::StreamHandler {
public:
    // `logfile`: ~ expanded and made absolute; no value or "" writes to the null device.
    // `encoding`: every open writes in it (no value: UTF-8); LookupError when unknown.
    // Raises the open error (FileNotFoundError, OSError) when the file cannot be opened.
    explicit TaskLogHandler(std::optional<std::string> logfile, std::string mode = "a",
                            std::optional<std::string> encoding = std::nullopt, bool coloured = false);

    bool coloured() const { return coloured_; }
    void set_coloured(bool coloured);

    // An absolute name is normalised and sets `logdir`; a relative one is joined to `logdir`
    // unchanged; no value or "" switches to the null device. No directory is created.
    void changeFile(const std::optional<std::string>& logfile);
    // Registers the after-fork hook unless registered, and sets the consolidation switch.
    void enableForked(bool consolidate = false);
    void disableForked();
    bool forkRegistered() const;
    // Until the scope ends, the next forked child takes `logfile` (no value: the pattern) and
    // is consolidated when `consolidate` is true or consolidation is already on.
    [[nodiscard]] ForkLogfileScope next_fork_logfile(std::optional<std::string> logfile,
                                                     std::optional<bool> consolidate = std::nullopt);
    [[nodiscard]] ForkLogfileScope consolidate_next_forked_logfile();
    std::optional<std::string> on_fork_logfile();
    bool consolidate_forked_logs() const { return consolidate_forked_logs_.load(); }

    // Appends the whole file (in chunks) to the task log, then removes it when `del`. The file is
    // read as UTF-8 text (DecodeError on bad bytes; the file stays) with CR LF and CR read as LF,
    // and written in the handler's encoding.
    void concatenateLog(const std::string& logfile, bool del = true);
    // Flushes and closes the stream, then the handler; a second call touches no stream.
    void close() override;
    // A stream on the current `logfile` with `mode` (the null device when it is empty).
    std::shared_ptr<runtime::logging::Stream> _open();
    // The after-fork hook, run in the child with the handler it inherited. Errors propagate.
    static void forked(TaskLogHandler& instance);
    // The consolidated child's exit step: appends its log to `parent_logfile`, tells the job
    // runner where it begins and removes it (both only when `del`). Errors propagate, except
    // those of the runner's update, which are logged at debug level.
    void forked_finalizer(const std::string& parent_logfile, bool del = true);
    ~TaskLogHandler() override;
    void emit_prepared(std::string& text) override;

    std::string logfile();
    std::string logdir();
    std::vector<std::optional<std::string>> history();
    const std::string& mode() const { return mode_; }
    const std::optional<std::string>& encoding() const { return encoding_; }

    const std::string forked_log_pattern = "{parent}:pid-{pid}";

protected:
    // A record's write needs the lock only shared while the file takes each write whole at its
    // end and no flock orders the writes (see `emit_shared`).
    bool shares_writes() const override { return true; }
    bool emit_shared(std::string_view text) override;
    // A plain task-log handler with the plain task-log format writes a one-line record straight
    // from the call.
    bool prepare_direct(const runtime::logging::RecordArgs& args, std::string_view& line) override;
    // The base class's steps, with the shared write made here: no virtual call between the call
    // and the system call. A derived handler goes the base class's way.
    bool handle_direct(const runtime::logging::RecordArgs& args) override;

private:
    // The stream, when a write may go to it under the lock taken shared: a plain append file and
    // no flock ordering the writes. Read under the handler's lock.
    runtime::logging::FdStream* shared_append_file() const;
    friend class ForkLogfileScope;
    void resolve(const std::optional<std::string>& logfile, bool constructing);
    void set_consolidate(bool consolidate);
    int write_lock_fd();
    void close_write_lock_fd();

    std::string logfile_;
    std::string logdir_;
    std::vector<std::optional<std::string>> history_;
    std::string mode_;
    std::optional<std::string> encoding_;
    bool coloured_ = false;
    std::optional<std::string> on_fork_logfile_;
    std::atomic<bool> consolidate_forked_logs_{false};
    std::atomic<bool> lock_writes_{false};
    // A descriptor of `logfile` of this process's own, for the flock around writes: the
    // stream's descriptor may be shared with children forked before they switched.
    int write_lock_fd_ = -1;
    long write_lock_pid_ = 0;
    std::string write_lock_path_;
};

struct ManagedHandlers {
    std::shared_ptr<TaskLogHandler> tasklog;
    std::shared_ptr<ScreenHandler> screen;
};

// Builds the managed handlers (task log on the null device, coloured screen) once and
// registers `closeManagedHandlers` to run at exit. Idempotent.
void init();
// The managed handlers; `init()` first.
ManagedHandlers& managed_handlers();
// Closes every managed handler whose stream is not the current standard output or error;
// errors of a close are ignored and the next handler is still examined.
void closeManagedHandlers();

}  // namespace korvex::log::brellum
