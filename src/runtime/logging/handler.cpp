#include "runtime/logging/handler.hpp"

#include <algorithm>
#include <new>
#include <shared_mutex>
#include <vector>

#include "runtime/error.hpp"
#include "runtime/logging/fork_locks.hpp"

namespace runtime::logging {

namespace {

// Every live handler, for the fork hooks.
struct HandlerRegistry {
    std::mutex mutex;
    std::vector<Handler*> handlers;
};
HandlerRegistry& registry() {
    static HandlerRegistry* r = [] {
        register_fork_lock(kHandlerLocks, {&Handler::lock_all_before_fork, &Handler::unlock_all_in_parent, &Handler::reinit_all_in_child});
        return new HandlerRegistry;  // outlives handlers destroyed during exit
    }();
    return *r;
}

std::shared_ptr<Formatter> default_formatter() {
    static const auto f = std::make_shared<Formatter>();
    return f;
}

}  // namespace

Handler::Handler(int level) : level_(level) {
    current_formatter();  // its fallback is built now, not by a thread racing a fork
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.handlers.push_back(this);
}

Handler::~Handler() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.handlers.erase(std::remove(r.handlers.begin(), r.handlers.end(), this), r.handlers.end());
}

void Handler::lock_all_before_fork() {
    auto& r = registry();
    r.mutex.lock();
    for (auto* h : r.handlers) h->mutex_.lock();
}

void Handler::unlock_all_in_parent() {
    auto& r = registry();
    for (auto* h : r.handlers) h->mutex_.unlock();
    r.mutex.unlock();
}

void Handler::reinit_all_in_child() {
    // The child's only thread has a new thread id, which a recursive mutex would not accept as
    // its owner; a fresh lock is the only usable one. The streams are consistent: every lock was
    // held across the fork, so no write was half done.
    auto& r = registry();
    for (auto* h : r.handlers) new (&h->mutex_) HandlerLock();
    new (&r.mutex) std::mutex();
}

namespace {

// Each thread formats into a text buffer of its own that keeps its room from record to record,
// used in place. A handler that logs while handling finds it in use and takes a fresh buffer; a
// large text's room is not kept.
constexpr size_t kKeptBufferRoom = 16 * 1024;
struct KeptText {
    std::string text;
    bool in_use = false;
};
thread_local KeptText kept_text;

class ThreadText {
public:
    ThreadText() : kept_(kept_text.in_use ? nullptr : &kept_text) {
        if (kept_) {
            kept_->in_use = true;
            kept_->text.clear();
        }
    }
    ~ThreadText() {
        if (!kept_) return;
        kept_->in_use = false;
        if (kept_->text.capacity() > kKeptBufferRoom) std::string().swap(kept_->text);
    }
    ThreadText(const ThreadText&) = delete;
    ThreadText& operator=(const ThreadText&) = delete;
    std::string& get() { return kept_ ? kept_->text : fresh_; }

private:
    KeptText* kept_;
    std::string fresh_;
};

}  // namespace

void Handler::handle(LogRecord& record) {
    if (record.levelno < level_.load(std::memory_order_relaxed)) return;
    ThreadText buffer;
    std::string& text = buffer.get();
    bool prepared = false;
    try {
        prepared = prepare(record, text);
    } catch (...) {
        handle_error(record, std::current_exception());
        return;
    }
    if (prepared) {
        if (!write_shared(text, &record, nullptr)) write_exclusive(text, &record, nullptr);
        return;
    }
    std::lock_guard lock(mutex_);
    try {
        emit(record);
    } catch (...) {
        handle_error(record, std::current_exception());
    }
}

bool Handler::handle_direct(const RecordArgs& args) {
    if (!prepares_direct_) return false;
    if (args.level < level_.load(std::memory_order_relaxed)) return true;
    std::string_view line;
    try {
        if (!prepare_direct(args, line)) return false;
    } catch (...) {
        report_error(nullptr, &args);
        return true;
    }
    write_direct_line(line, args);
    return true;
}

void Handler::write_direct_line(std::string_view line, const RecordArgs& args) {
    if (write_shared(line, nullptr, &args)) return;
    // The line's room is the handler's, and the write may log: the exclusive write takes a copy.
    ThreadText buffer;
    std::string& text = buffer.get();
    text.assign(line);
    write_exclusive(text, nullptr, &args);
}

void Handler::report_error(LogRecord* record, const RecordArgs* args) {
    if (record) return handle_error(*record, std::current_exception());
    LogRecord built(*args);
    handle_error(built, std::current_exception());
}

bool Handler::write_shared(std::string_view text, LogRecord* record, const RecordArgs* args) {
    // A thread that holds the lock exclusively (a re-entrant record) skips this: it would wait
    // for itself.
    if (!shares_writes() || mutex_.held_by_this_thread()) return false;
    std::shared_lock lock(mutex_);
    try {
        return emit_shared(text);
    } catch (...) {
        report_error(record, args);
        return true;
    }
}

void Handler::write_exclusive(std::string& text, LogRecord* record, const RecordArgs* args) {
    std::lock_guard lock(mutex_);
    try {
        emit_prepared(text);
    } catch (...) {
        report_error(record, args);
    }
}

bool Handler::emit_shared(std::string_view) { return false; }
bool Handler::prepare_direct(const RecordArgs&, std::string_view&) { return false; }

void HandlerLock::wait_for_change(uint32_t& seen) {
    if (!(seen & kWaiters)) {
        if (!state_.compare_exchange_weak(seen, seen | kWaiters, std::memory_order_acquire)) return;
        seen |= kWaiters;
    }
    state_.wait(seen, std::memory_order_relaxed);
    seen = state_.load(std::memory_order_acquire);
}

void HandlerLock::wake_all() {
    // Every sleeper wakes and looks again; those still kept out mark the word anew.
    state_.fetch_and(~kWaiters, std::memory_order_relaxed);
    state_.notify_all();
}

void HandlerLock::lock_shared_slow() {
    // A sharer's write is soon over: a while of looking again costs less than sleeping and waking.
    constexpr int kSpins = 64;
    uint32_t s = state_.load(std::memory_order_relaxed);
    for (int spins = 0;;) {
        if (!(s & kExclusive) && (s & kSharerMask) < kSharers) {
            if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
        } else if (spins < kSpins) {
            ++spins;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
            s = state_.load(std::memory_order_relaxed);
        } else {
            wait_for_change(s);
        }
    }
}

bool HandlerLock::take_free() {
    uint32_t s = state_.load(std::memory_order_relaxed);
    do {
        if (s & (kExclusive | kSharerMask)) return false;
    } while (!state_.compare_exchange_weak(s, s | kExclusive, std::memory_order_acquire, std::memory_order_relaxed));
    return true;
}

void HandlerLock::lock() {
    if (held_by_this_thread()) {
        ++depth_;
        return;
    }
    bool queued = false;
    if (!take_free()) {
        // Taken: exclusive takers queue on the mutex, and the first of them marks the word once
        // it is free of other exclusive holders, which holds back new sharers; then the sharers
        // under way leave.
        exclusive_.lock();
        queued = true;
        uint32_t s = state_.load(std::memory_order_relaxed);
        for (;;) {
            if (s & kExclusive) wait_for_change(s);
            else if (state_.compare_exchange_weak(s, s | kExclusive, std::memory_order_acquire, std::memory_order_relaxed)) break;
        }
        s |= kExclusive;
        while (s & kSharerMask) wait_for_change(s);
    }
    owner_.store(self(), std::memory_order_relaxed);
    depth_ = 1;
    queued_ = queued;
}

bool HandlerLock::try_lock() {
    if (held_by_this_thread()) {
        ++depth_;
        return true;
    }
    if (!take_free()) return false;
    owner_.store(self(), std::memory_order_relaxed);
    depth_ = 1;
    queued_ = false;
    return true;
}

void HandlerLock::unlock() {
    if (--depth_ > 0) return;
    const bool queued = queued_;
    owner_.store(0, std::memory_order_relaxed);
    if (state_.fetch_and(~kExclusive, std::memory_order_release) & kWaiters) wake_all();
    if (queued) exclusive_.unlock();
}

bool Handler::prepare(LogRecord&, std::string&) { return false; }
void Handler::emit_prepared(std::string&) {}

void Handler::handle_error(LogRecord& record, std::exception_ptr error) {
    std::string text = "--- Logging error ---\n" + format_trace(error) + "\nMessage: " + value_text(Value(record.msg), true) +
                       "\nLogger: " + record.name + "\n";
    try {
        stderr_stream()->write(text);
    } catch (...) {
        // Nowhere left to report to.
    }
}

void Handler::set_formatter(std::shared_ptr<Formatter> formatter) {
    std::lock_guard lock(mutex_);
    if (formatter_) retired_.push_back(std::move(formatter_));
    formatter_ = std::move(formatter);
    current_.store(formatter_.get(), std::memory_order_release);
    configuration_changed();
}

Formatter& Handler::current_formatter() {
    Formatter* f = current_.load(std::memory_order_acquire);
    if (f) return *f;
    static Formatter* const fallback = default_formatter().get();
    return *fallback;
}

std::shared_ptr<Formatter> Handler::formatter() {
    std::lock_guard lock(mutex_);
    return formatter_ ? formatter_ : default_formatter();
}

std::string Handler::format(LogRecord& record) { return current_formatter().format(record); }
void Handler::format_to(LogRecord& record, std::string& out) { current_formatter().format_to(record, out); }

void Handler::set_name(std::string name) {
    std::lock_guard lock(mutex_);
    name_ = std::move(name);
}

std::string Handler::name() {
    std::lock_guard lock(mutex_);
    return name_;
}

StreamHandler::StreamHandler(std::shared_ptr<Stream> stream) : stream_(stream ? std::move(stream) : stderr_stream()) {}

void StreamHandler::emit(LogRecord& record) {
    std::string text;
    prepare(record, text);
    emit_prepared(text);
}

bool StreamHandler::prepare(LogRecord& record, std::string& text) {
    text.clear();
    format_to(record, text);
    append_terminator(text);
    return true;
}

void StreamHandler::emit_prepared(std::string& text) {
    // The handler's own stream, used under its lock: no copy of the shared pointer per record.
    if (!stream_) throw ValueError("I/O operation on closed file.");
    stream_->write(text);
    stream_->flush();
}

void StreamHandler::flush() {
    std::lock_guard lock(mutex());
    if (auto s = stream()) s->flush();
}

FileHandler::FileHandler(std::string filename, std::string mode)
    : StreamHandler(open_file_stream(filename, mode)), filename_(std::move(filename)), mode_(std::move(mode)) {}

void FileHandler::close() {
    std::lock_guard lock(mutex());
    if (stream_) {
        auto s = std::move(stream_);
        stream_.reset();
        s->flush();
        s->close();
    }
    Handler::close();
}

}  // namespace runtime::logging
