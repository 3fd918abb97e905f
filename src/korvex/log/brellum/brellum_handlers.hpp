#pragma once
// The screen and task-log handlers and the two managed instances. Part of brellum.hpp.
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
    bool coloured() const { return coloured_; }
    void set_coloured(bool coloured);
    // "< ScreenHandler - <stdout> >"
    std::string text();

protected:
    virtual const char* class_name() const { return "ScreenHandler"; }

private:
    bool coloured_ = true;
};

// Writes task-log lines to the current task-log file (the null device when there is none).
// Callers switch files with `changeFile`, append other files with `concatenateLog` and close;
// each of these holds the handler's lock for its whole run, so no record is written meanwhile.
class TaskLogHandler : public runtime::logging::StreamHandler {
public:
    // `logfile`: ~ expanded and made absolute; no value or "" writes to the null device.
    // Raises the open error (FileNotFoundError, OSError) when the file cannot be opened.
    explicit TaskLogHandler(std::optional<std::string> logfile, std::string mode = "a",
                            std::optional<std::string> encoding = std::nullopt, bool coloured = false);

    bool coloured() const { return coloured_; }
    void set_coloured(bool coloured);

    // An absolute name is normalised and sets `logdir`; a relative one is joined to `logdir`
    // unchanged; no value or "" switches to the null device. No directory is created.
    void changeFile(const std::optional<std::string>& logfile);
    // Appends the whole file (in chunks) to the task log, then removes it when `del`.
    void concatenateLog(const std::string& logfile, bool del = true);
    // Flushes and closes the stream, then the handler; a second call touches no stream.
    void close() override;
    // A stream on the current `logfile` with `mode` (the null device when it is empty).
    std::shared_ptr<runtime::logging::Stream> _open();

    std::string logfile();
    std::string logdir();
    std::vector<std::optional<std::string>> history();
    const std::string& mode() const { return mode_; }
    const std::optional<std::string>& encoding() const { return encoding_; }

    const std::string forked_log_pattern = "{parent}:pid-{pid}";

private:
    void resolve(const std::optional<std::string>& logfile, bool constructing);

    std::string logfile_;
    std::string logdir_;
    std::vector<std::optional<std::string>> history_;
    std::string mode_;
    std::optional<std::string> encoding_;
    bool coloured_ = false;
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
