#include "runtime/logging/logging.hpp"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <map>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "runtime/error.hpp"
#include "runtime/logging/fork_locks.hpp"

namespace runtime::logging {

namespace {

// One lock for the tree and every logger's handler list. Logging takes it shared only to copy
// the lists it will call (never while a handler runs), so a handler may log or create loggers.
// It is held across fork and made fresh in the child, so a child never inherits it taken.
struct Tree {
    std::shared_mutex mutex;
    std::map<std::string, std::unique_ptr<Logger>, std::less<>> by_name;
    std::vector<Logger*> in_order;
    Logger root{"root"};
};

void lock_tree();
void unlock_tree();
void reinit_tree();

Tree& tree() {
    static Tree* t = [] {
        auto* created = new Tree;  // lives until exit: loggers are referenced from statics
        created->root.set_level(WARNING);
        register_fork_lock(kLoggerTreeLock, {&lock_tree, &unlock_tree, &reinit_tree});
        return created;
    }();
    return *t;
}

// A logger's handler list, parent or propagation changed: a thread's kept handler lists are
// current while the configuration generation stays the same.
void handlers_changed() { configuration_changed(); }

using HandlerLists = boost::container::small_vector<std::shared_ptr<const std::vector<std::shared_ptr<Handler>>>, 4>;
// The lists a thread's last record went through, and for which logger: the next record of the
// thread through that logger takes them without the tree's lock or a reference count.
struct KeptHandlerLists {
    const Logger* logger = nullptr;
    uint64_t generation = 0;
    bool in_use = false;
    HandlerLists lists;
};
thread_local KeptHandlerLists kept_lists;
void drop_kept_lists() {
    if (!kept_lists.in_use) kept_lists = {};
}

void lock_tree() { tree().mutex.lock(); }
void unlock_tree() { tree().mutex.unlock(); }
void reinit_tree() { new (&tree().mutex) std::shared_mutex(); }

// The nearest existing ancestor of `name` (the root when there is none).
Logger* nearest_ancestor(Tree& t, std::string_view name) {
    for (auto dot = name.rfind('.'); dot != std::string_view::npos; dot = name.rfind('.', dot - 1)) {
        auto it = t.by_name.find(name.substr(0, dot));
        if (it != t.by_name.end()) return it->second.get();
        if (dot == 0) break;
    }
    return &t.root;
}

// Hands a call straight to the one handler the thread's kept lists for `logger` hold, when they
// are current and that handler can write it without a record; false when the record must be built.
bool handle_direct(const Logger& logger, const RecordArgs& args) {
    KeptHandlerLists& kept = kept_lists;
    if (kept.in_use || kept.logger != &logger || kept.lists.size() != 1 || kept.lists.front()->size() != 1 ||
        !kept.lists.front()->front()->prepares_direct() ||
        kept.generation != configuration_generation() || logger.disabled())
        return false;
    // In use while the handler runs, as in Logger::handle.
    kept.in_use = true;
    struct Release {
        bool& flag;
        ~Release() { flag = false; }
    } release{kept.in_use};
    return kept.lists.front()->front()->handle_direct(args);
}

// Bytes of text room a thread's kept record may hold.
constexpr size_t kKeptRecordRoom = 16 * 1024;

void last_resort(LogRecord& record) {
    if (record.levelno < WARNING) return;
    std::string text = record.get_message();
    if (record.exc_info) {
        std::string trace = format_trace(record.exc_info);
        while (!trace.empty() && trace.back() == '\n') trace.pop_back();
        text += "\n" + trace;
    }
    text += "\n";
    try {
        stderr_stream()->write(text);
    } catch (...) {
        // The standard error stream itself failed; nothing else to tell.
    }
}

}  // namespace

class Manager {
public:
    static Logger& get(std::string_view name) {
        auto& t = tree();
        if (name.empty() || name == "root") return t.root;
        {
            std::shared_lock lock(t.mutex);
            auto it = t.by_name.find(name);
            if (it != t.by_name.end()) return *it->second;
        }
        std::unique_lock lock(t.mutex);
        auto it = t.by_name.find(name);
        if (it != t.by_name.end()) return *it->second;
        auto logger = std::make_unique<Logger>(std::string(name));
        Logger* created = logger.get();
        created->parent_.store(nearest_ancestor(t, name), std::memory_order_release);
        // Existing descendants whose nearest ancestor is now this logger move under it.
        std::string prefix = std::string(name) + ".";
        for (auto d = t.by_name.lower_bound(prefix); d != t.by_name.end() && d->first.starts_with(prefix); ++d) {
            Logger* parent = d->second->parent();
            if (parent == &t.root || parent->name().size() < name.size())
                d->second->parent_.store(created, std::memory_order_release);
        }
        t.by_name.emplace(std::string(name), std::move(logger));
        t.in_order.push_back(created);
        handlers_changed();
        return *created;
    }
    static std::vector<Logger*> all() {
        auto& t = tree();
        std::shared_lock lock(t.mutex);
        return t.in_order;
    }
};

Logger& get_logger(std::string_view name) { return Manager::get(name); }
std::vector<Logger*> all_loggers() { return Manager::all(); }

int Logger::effective_level() const noexcept {
    for (const Logger* l = this; l; l = l->parent()) {
        int level = l->level();
        if (level != NOTSET) return level;
    }
    return NOTSET;
}

bool Logger::is_enabled_for(int level) const noexcept {
    return !disabled() && level >= effective_level();
}

void Logger::log(int level, std::string_view msg, std::exception_ptr error) {
    log_record(level, msg, std::move(error), nullptr);
}

void Logger::log(int level, std::string_view msg, std::exception_ptr error, const Map& extra) {
    log_record(level, msg, std::move(error), &extra);
}

void Logger::log_record(int level, std::string_view msg, std::exception_ptr error, const Map* extra) {
    if (!is_enabled_for(level)) return;
    RecordArgs args;
    args.name = name_;
    args.level = level;
    args.msg = msg;
    args.exc_info = std::move(error);
    args.extra = extra;
    if (!extra && !args.exc_info && handle_direct(*this, args)) return;
    // The thread's record of its last call is rebuilt in place. A record logged from inside a
    // handler finds the slot empty and is built afresh; whichever finishes first is kept.
    struct Spare {
        RecordFactory factory = nullptr;
        LogRecordPtr record;
    };
    thread_local Spare spare;
    RecordFactory factory = get_log_record_factory();
    LogRecordPtr record = std::move(spare.record);
    if (!record || spare.factory != factory || !record->rebuild(factory, args)) record = factory(args);
    handle(*record);
    // A record that held a large message gives its room back.
    if (!spare.record && record->kept_room() <= kKeptRecordRoom) {
        record->exc_info = nullptr;  // nor does it keep an exception or attached values alive
        if (!record->attributes.empty()) record->attributes.clear();
        spare.factory = factory;
        spare.record = std::move(record);
    }
}

void Logger::handle(LogRecord& record) {
    if (disabled()) return;
    auto run = [&record](const HandlerLists& lists) {
        for (const auto& list : lists)
            for (const auto& h : *list) h->handle(record);
        if (lists.empty()) last_resort(record);
    };
    KeptHandlerLists& kept = kept_lists;
    const uint64_t generation = configuration_generation();
    if (!kept.in_use && kept.logger == this && kept.generation == generation) {
        // In use while the handlers run: a handler that logs builds lists of its own, and one
        // that changes handlers leaves these alone.
        struct InUse {
            bool& flag;
            explicit InUse(bool& f) : flag(f) { flag = true; }
            ~InUse() { flag = false; }
        } in_use(kept.in_use);
        run(kept.lists);
        return;
    }
    HandlerLists lists;
    uint64_t built_at;
    {
        std::shared_lock lock(tree().mutex);
        built_at = configuration_generation();
        for (Logger* l = this; l; l = l->propagate() ? l->parent() : nullptr)
            if (!l->handlers_->empty()) lists.push_back(l->handlers_);
    }
    run(lists);
    if (!kept.in_use) {
        kept.logger = this;
        kept.generation = built_at;
        kept.lists = std::move(lists);
    }
}

void Logger::set_propagate(bool on) noexcept {
    propagate_.store(on, std::memory_order_relaxed);
    handlers_changed();
}

void Logger::add_handler(std::shared_ptr<Handler> handler) {
    // This thread lets go of its kept lists first (outside the tree lock: they may hold the
    // last reference to a handler), so a list replaced here is not kept alive by it.
    drop_kept_lists();
    auto& t = tree();
    std::unique_lock lock(t.mutex);
    if (std::find(handlers_->begin(), handlers_->end(), handler) != handlers_->end()) return;
    auto next = std::make_shared<HandlerList>(*handlers_);
    next->push_back(std::move(handler));
    handlers_ = std::move(next);
    handlers_changed();
}

void Logger::remove_handler(const Handler* handler) {
    drop_kept_lists();
    auto& t = tree();
    std::unique_lock lock(t.mutex);
    auto next = std::make_shared<HandlerList>(*handlers_);
    std::erase_if(*next, [&](const auto& h) { return h.get() == handler; });
    handlers_ = std::move(next);
    handlers_changed();
}

void Logger::clear_handlers() {
    drop_kept_lists();
    auto& t = tree();
    std::unique_lock lock(t.mutex);
    handlers_ = std::make_shared<const HandlerList>();
    handlers_changed();
}

std::vector<std::shared_ptr<Handler>> Logger::handlers() const {
    std::shared_lock lock(tree().mutex);
    return *handlers_;
}

bool Logger::has_handlers() const {
    std::shared_lock lock(tree().mutex);
    for (const Logger* l = this; l; l = l->propagate() ? l->parent() : nullptr)
        if (!l->handlers_->empty()) return true;
    return false;
}

}  // namespace runtime::logging
