#pragma once
// Handler: where records go. The base class locks, subclasses emit: `handle` takes the
// handler's re-entrant lock and calls `emit`, so `emit` implementations need no locking of
// their own, and operations that must not interleave with a write (a file switch) take the
// same lock with `acquire`/`release` or `lock_guard`.
//
// A handler whose text depends on the record alone may format before the lock is taken
// (`prepare`), so threads format in parallel and the lock covers only the write
// (`emit_prepared`). Stream handlers do.
//
// Every handler's lock is taken before `fork` and given fresh to the child, so a child forked
// while another thread was writing finds every handler usable.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/logging/formatter.hpp"
#include "runtime/logging/record.hpp"
#include "runtime/logging/stream.hpp"

namespace runtime::logging {

class Handler {
public:
    explicit Handler(int level = 0);
    virtual ~Handler();
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

    // Level check, `prepare` unlocked, then `emit_prepared` (or `emit` when nothing was
    // prepared) under the lock; an error of any of them goes to `handle_error`.
    void handle(LogRecord& record);
    virtual void emit(LogRecord& record) = 0;
    // Fills `text` (a buffer of the calling thread, reused from record to record) and returns
    // true when the handler's output for `record` can be made without the lock. The default
    // prepares nothing.
    virtual bool prepare(LogRecord& record, std::string& text);
    virtual void emit_prepared(LogRecord& record, std::string& text);
    virtual void flush() {}
    virtual void close() {}
    // Writes "--- Logging error ---" with the error's trace to the standard error stream.
    virtual void handle_error(LogRecord& record, std::exception_ptr error);

    void acquire() { mutex_.lock(); }
    void release() { mutex_.unlock(); }
    std::recursive_mutex& mutex() { return mutex_; }

    // The formatter in use; the default formatter ("%(message)s") when none was set.
    // A replaced formatter lives as long as the handler: a thread may still be formatting
    // with it outside the lock.
    void set_formatter(std::shared_ptr<Formatter> formatter);
    std::shared_ptr<Formatter> formatter();
    std::string format(LogRecord& record);
    // Appends the formatted record to `out`.
    void format_to(LogRecord& record, std::string& out);

    void set_level(int level) { level_ = level; }
    int level() const { return level_; }
    void set_name(std::string name);
    std::string name();

    // Called by the fork machinery only.
    static void lock_all_before_fork();
    static void unlock_all_in_parent();
    static void reinit_all_in_child();

protected:
    // The formatter to use now, without the lock.
    Formatter& current_formatter();

private:
    std::recursive_mutex mutex_;
    std::atomic<int> level_;
    std::shared_ptr<Formatter> formatter_;
    std::atomic<Formatter*> current_{nullptr};
    std::vector<std::shared_ptr<Formatter>> retired_;
    std::string name_;
};

// Writes each record, formatted, followed by `terminator`, with one write, then flushes.
class StreamHandler : public Handler {
public:
    // No stream means the standard error stream current at construction.
    explicit StreamHandler(std::shared_ptr<Stream> stream = nullptr);
    void emit(LogRecord& record) override;
    // The formatted text and `terminator`, made before the lock; written whole under it.
    bool prepare(LogRecord& record, std::string& text) override;
    void emit_prepared(LogRecord& record, std::string& text) override;
    void flush() override;

    // Overridable: a handler may follow a changing stream.
    virtual std::shared_ptr<Stream> stream() { return stream_; }
    virtual void set_stream(std::shared_ptr<Stream> stream) { stream_ = std::move(stream); }

    std::string terminator = "\n";

protected:
    // Subclasses that choose their stream themselves skip the stream handler's choice.
    struct NoStream {};
    explicit StreamHandler(NoStream) {}

    std::shared_ptr<Stream> stream_;
};

// Appends (mode "a") or writes a file; `close` closes it.
class FileHandler : public StreamHandler {
public:
    explicit FileHandler(std::string filename, std::string mode = "a");
    void close() override;
    const std::string& filename() const { return filename_; }

private:
    std::string filename_;
    std::string mode_;
};

class NullHandler : public Handler {
public:
    void emit(LogRecord&) override {}
};

}  // namespace runtime::logging
