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
//
// A handler whose writes land whole by themselves (an append to a regular file) may take its
// lock shared for a record's write (`shares_writes`): threads then write at once, the file
// puts their lines one after another, and a file switch, append or close, which take the lock
// exclusively, still waits for writes under way and holds back new ones.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/logging/formatter.hpp"
#include "runtime/logging/record.hpp"
#include "runtime/logging/stream.hpp"

namespace runtime::logging {

// The handler's lock: re-entrant when taken exclusively (`lock`), and also takeable shared by
// writes that may overlap (`lock_shared`), by at most `kSharers` at once: two overlapping writes
// keep a file busy (one copies its bytes while the other takes the file's lock); more only spin
// in the kernel on that lock, taking processors from the one writing (measured: 4 and 8 threads
// write 15-20% more records a second with two than with three). A waiting exclusive taker goes
// before new shared ones.
//
// One atomic word: an uncontended take and its release, shared or exclusive, are one atomic step
// each; sharers that must wait sleep on the word, exclusive takers that must wait queue on a mutex.
class HandlerLock {
public:
    static constexpr uint32_t kSharers = 2;

    HandlerLock() = default;
    HandlerLock(const HandlerLock&) = delete;
    HandlerLock& operator=(const HandlerLock&) = delete;
    void lock();
    bool try_lock();
    void unlock();
    void lock_shared() {
        uint32_t s = state_.load(std::memory_order_relaxed);
        if ((s & kExclusive) || (s & kSharerMask) >= kSharers ||
            !state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed))
            lock_shared_slow();
    }
    void unlock_shared() {
        if (state_.fetch_sub(1, std::memory_order_release) & kWaiters) wake_all();
    }
    bool held_by_this_thread() const { return owner_.load(std::memory_order_relaxed) == self(); }

private:
    static constexpr uint32_t kSharerMask = 0xFF;
    static constexpr uint32_t kExclusive = 0x100;  // held, or being taken: waiting for sharers to leave
    static constexpr uint32_t kWaiters = 0x200;    // someone sleeps on the word
    static uintptr_t self() {
        static thread_local char token;
        return reinterpret_cast<uintptr_t>(&token);
    }
    void lock_shared_slow();
    // Marks the word exclusive when nobody holds it; false otherwise.
    bool take_free();
    // Marks the word as waited on and sleeps while it is `seen`; returns with `seen` read again.
    void wait_for_change(uint32_t& seen);
    void wake_all();

    std::atomic<uint32_t> state_{0};
    std::mutex exclusive_;
    std::atomic<uintptr_t> owner_{0};
    unsigned depth_ = 0;
    bool queued_ = false;  // the holder came through the mutex, which it then holds
};

class Handler {
public:
    explicit Handler(int level = 0);
    virtual ~Handler();
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

    // Level check, `prepare` unlocked, then `emit_prepared` (or `emit` when nothing was
    // prepared) under the lock; an error of any of them goes to `handle_error`.
    void handle(LogRecord& record);
    // The same for the record `factory(args)` would build, without building it, when the
    // handler can make its text from the call alone (`prepare_direct`). True when handled
    // (written, filtered by the level, or its error reported); false, with nothing done, when
    // the record must be built and go through `handle`. A handler may take these calls a way of
    // its own that writes the same.
    virtual bool handle_direct(const RecordArgs& args);
    // Whether `handle_direct` may take a call at all (a quick test before setting anything up).
    bool prepares_direct() const { return prepares_direct_; }
    virtual void emit(LogRecord& record) = 0;
    // Fills `text` (a buffer of the calling thread, reused from record to record) and returns
    // true when the handler's output for `record` can be made without the lock. The default
    // prepares nothing.
    virtual bool prepare(LogRecord& record, std::string& text);
    // Writes a prepared text. A handler whose `prepare` or `prepare_direct` fills texts overrides
    // it; the default writes nothing.
    virtual void emit_prepared(std::string& text);
    virtual void flush() {}
    virtual void close() {}
    // Writes "--- Logging error ---" with the error's trace to the standard error stream.
    virtual void handle_error(LogRecord& record, std::exception_ptr error);

    void acquire() { mutex_.lock(); }
    void release() { mutex_.unlock(); }
    HandlerLock& mutex() { return mutex_; }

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
    // Whether this handler's prepared records may be written under the lock taken shared
    // (`emit_shared`), so threads' writes overlap.
    virtual bool shares_writes() const { return false; }
    // Under the shared lock: writes the prepared text and returns true when this record's write
    // can overlap others' (it lands whole by itself); or returns false, writing nothing, and the
    // record goes through `emit_prepared` under the exclusive lock.
    virtual bool emit_shared(std::string_view text);
    // Points `line` at the text `prepare` would make for the record `factory(args)` would build
    // (held by the handler for the calling thread until its next call) and returns true; or
    // returns false having drawn, changed and written nothing. Runs in the logging thread without
    // the lock. The default declines.
    virtual bool prepare_direct(const RecordArgs& args, std::string_view& line);
    // Set by a handler that overrides `prepare_direct`: others are not asked.
    bool prepares_direct_ = false;
    // `handle_direct`'s write of the line `prepare_direct` made: shared when it may be, else
    // exclusive; an error is reported with a record built from `args`.
    void write_direct_line(std::string_view line, const RecordArgs& args);
    // Reports the exception being handled for `record`, or for a record built from `args`.
    void report_error(LogRecord* record, const RecordArgs* args);

private:
    // The prepared text's write under the shared lock when it may be: true when written (or its
    // error reported). Else `write_exclusive` writes it under the exclusive lock. An error goes to
    // `handle_error` with `record`, or with a record built from `args` when there is none.
    bool write_shared(std::string_view text, LogRecord* record, const RecordArgs* args);
    void write_exclusive(std::string& text, LogRecord* record, const RecordArgs* args);
    HandlerLock mutex_;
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
    void emit_prepared(std::string& text) override;
    void flush() override;

    // Overridable: a handler may follow a changing stream (it then writes its records to it in
    // its own `emit_prepared`: this class's writes to `stream_`).
    virtual std::shared_ptr<Stream> stream() { return stream_; }
    virtual void set_stream(std::shared_ptr<Stream> stream) { stream_ = std::move(stream); }

    std::string terminator = "\n";

protected:
    // Subclasses that choose their stream themselves skip the stream handler's choice.
    struct NoStream {};
    explicit StreamHandler(NoStream) {}
    // Ends a prepared text with `terminator` (most often one character).
    void append_terminator(std::string& text) const {
        if (terminator.size() == 1) text.push_back(terminator[0]);
        else text += terminator;
    }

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
