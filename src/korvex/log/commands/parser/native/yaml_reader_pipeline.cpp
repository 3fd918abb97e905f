// Walking the report's tasks while the rest of it is read: the load runs on a thread of its
// own and hands each task over as soon as it is read (see runtime/value/load_tap.hpp).
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "korvex/log/commands/parser/native/yaml_reader.hpp"
#include "korvex/log/commands/parser/native/yaml_reader_nodes.hpp"
#include "runtime/aio/aio.hpp"
#include "runtime/json/json.hpp"
#include "runtime/yaml/yaml.hpp"

namespace korvex::log::commands::parser {

using runtime::LoadTap;
using runtime::Map;
using runtime::Value;

namespace {

// The parts the loading thread hands over, in document order, until the load ends; and the
// walked parts the walking thread hands back for the loading thread to free.
class PartQueue : public LoadTap {
public:
    PartQueue() : LoadTap({"report"}, "tasks", "plugins") {}

    struct Stopped {};  // ends a load whose parts are no longer wanted

    // Loading thread. A task waits while another is waiting to be walked: a load ahead of the
    // walk would only hold more of the document at once.
    void take(Part part, Value value) override {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (stopped_) throw Stopped{};
            if (!walked_.empty()) {
                // Freed outside the lock by the thread whose heap they came from: the parts read
                // next take their memory, and the walk does not contend for that heap.
                std::vector<Value> walked;
                walked.swap(walked_);
                lock.unlock();
                walked.clear();
                lock.lock();
                continue;
            }
            if (part != Part::Item || waiting_items_ == 0) break;
            changed_.wait(lock);
        }
        if (part == Part::Item) ++waiting_items_;
        parts_.push_back({part, std::move(value)});
        changed_.notify_all();
    }
    // The load has ended: frees what the walk hands back while the walk goes on; returns what
    // it handed back last, once it has ended.
    runtime::List end_and_free_walked() {
        std::unique_lock lock(mutex_);
        ended_ = true;
        changed_.notify_all();
        for (;;) {
            changed_.wait(lock, [this] { return walk_ended_ || !walked_.empty(); });
            std::vector<Value> walked;
            walked.swap(walked_);
            if (walk_ended_) return walked;
            lock.unlock();
            walked.clear();
            lock.lock();
        }
    }

    // Walking thread.
    // The next part, or false once the load has ended and all parts were taken.
    bool next(Part& part, Value& value) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return ended_ || !parts_.empty(); });
        if (parts_.empty()) return false;
        part = parts_.front().first;
        value = std::move(parts_.front().second);
        parts_.pop_front();
        if (part == Part::Item) --waiting_items_;
        changed_.notify_all();
        return true;
    }
    void give_back(Value part) {
        std::lock_guard lock(mutex_);
        walked_.push_back(std::move(part));
        changed_.notify_all();
    }
    // No part is wanted any more: the load ends at the next one.
    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        parts_.clear();
        waiting_items_ = 0;
        changed_.notify_all();
    }
    void end_walk() {
        std::lock_guard lock(mutex_);
        walk_ended_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::pair<Part, Value>> parts_;
    std::vector<Value> walked_;
    size_t waiting_items_ = 0;  // items in `parts_`
    bool ended_ = false;
    bool stopped_ = false;
    bool walk_ended_ = false;
};

// Files the records of the walked script entries in the section index on a thread of its own
// while the walk goes on, so that the base parse after the walk files only what came last (see
// SectionsAhead).
class FilerAhead {
public:
    FilerAhead(ArchiveBase& archive, std::string result_id) : ahead_(archive, std::move(result_id)) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            // No thread: the base parse files everything.
        }
    }
    ~FilerAhead() { finish(false); }
    FilerAhead(const FilerAhead&) = delete;
    FilerAhead& operator=(const FilerAhead&) = delete;

    // Walking thread: hands over the entries of `scripts` added since the last call.
    void hand_over(const runtime::List& scripts) {
        if (!thread_.joinable()) return;
        std::lock_guard lock(mutex_);
        for (; handed_ < scripts.size(); ++handed_) entries_.push_back(scripts[handed_]);
        changed_.notify_one();
    }
    // Once the walk has ended: the filing of every entry handed over when `keep`, else nothing
    // (what is not filed yet is dropped).
    std::optional<SectionsAhead> finish(bool keep) {
        if (!thread_.joinable()) return std::nullopt;
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
            if (!keep) entries_.clear();
            changed_.notify_one();
        }
        thread_.join();
        if (!keep) return std::nullopt;
        return std::move(ahead_);
    }

private:
    void run() {
        for (;;) {
            Value entry;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [this] { return ended_ || !entries_.empty(); });
                if (entries_.empty()) return;
                entry = std::move(entries_.front());
                entries_.pop_front();
            }
            ahead_.add(entry);
        }
    }

    SectionsAhead ahead_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Value> entries_;
    size_t handed_ = 0;  // walking thread only
    bool ended_ = false;
    std::thread thread_;
};

// True for a `plugins` mapping whose pre plugins the walk after the load would find to be none,
// without an error: no `pre` key, or an empty list under it.
bool without_pre_plugins(const Value& plugins) {
    if (!plugins.is_map()) return false;
    const Value* pre = plugins.as_map().find("pre");
    return !pre || (pre->is_list() && pre->as_list().empty());
}

}  // namespace

YamlResultParser::Walk YamlResultParser::load_and_walk(const runtime::fs::FileAt& file, bool json, Value& document,
                                                       bool& aliased) {
    const int64_t first_number = _sequence_number;
    const Map results_before = results.as_map();
    Value scripts = Value::new_list();
    PartQueue parts;
    FilerAhead filer(*archive, uuid);
    Value plugins;        // the report's `plugins`, when handed over
    Value tasks;          // the report's `tasks` list, once complete
    bool walked = false;  // the job's pre plugins and at least one task walked
    bool failed = false;
    std::exception_ptr cancelled;
    nodes_may_repeat_ = false;  // until the document turns out to have an alias, when all is redone
    keep_walked_ = true;
    struct KeepWalked {
        bool& flag;
        ~KeepWalked() { flag = false; }
    } keep{keep_walked_};
    forget_walk();

    // The records are made on a thread of their own, the document read on this one, which
    // frees it too: its memory then serves what this thread makes next (the base parse).
    auto walk = [&] {
        LoadTap::Part part;
        Value value;
        while (parts.next(part, value)) {
            if (failed) continue;
            try {
                switch (part) {
                    case LoadTap::Part::Whole:
                        // A second `plugins`, or one after tasks were walked without it that
                        // brings pre plugins (they are numbered before the tasks).
                        if (plugins.is_map() || plugins.is_list() || (walked && !without_pre_plugins(value)))
                            failed = true;
                        plugins = std::move(value);
                        break;
                    case LoadTap::Part::Item:
                        if (!tasks.is_null()) {
                            failed = true;  // a second `tasks`
                            break;
                        }
                        if (!walked) add_job_plugins(scripts.as_list(), plugins.is_null() ? nullptr : &plugins, "pre");
                        walked = true;
                        add_task(scripts.as_list(), value);
                        filer.hand_over(scripts.as_list());
                        parts.give_back(std::move(value));
                        break;
                    case LoadTap::Part::ItemsEnd:
                        if (!tasks.is_null()) failed = true;
                        tasks = std::move(value);
                        break;
                    case LoadTap::Part::Abandoned: failed = true; break;
                }
            } catch (...) {
                if (runtime::aio::is_cancellation(std::current_exception())) cancelled = std::current_exception();
                failed = true;
            }
            value = Value();
            if (failed) parts.stop();
        }
        parts.end_walk();
    };
    std::thread walker;
    try {
        walker = std::thread(walk);
    } catch (const std::system_error&) {
        return Walk::Redo;  // no thread to walk on: the plain way
    }
    std::exception_ptr load_error;
    bool loaded_aliased = true;
    Value loaded;
    try {
        if (json) {
            loaded = runtime::json::load_file(file, &parts);
            loaded_aliased = false;
        } else {
            loaded = runtime::yaml::load_file(file, loaded_aliased, &parts);
        }
    } catch (...) {
        load_error = std::current_exception();
    }
    runtime::List walked_last = parts.end_and_free_walked();
    walker.join();
    if (cancelled) std::rethrow_exception(cancelled);
    if (load_error && runtime::aio::is_cancellation(load_error)) std::rethrow_exception(load_error);

    auto redo = [&] {
        forget_walk();
        _sequence_number = first_number;
        results.as_map() = results_before;
        return Walk::Redo;
    };
    if (failed) return redo();
    if (load_error) {
        // The walk after the load would stop at the same error before walking anything.
        redo();
        std::rethrow_exception(load_error);
    }
    if (!walked) {
        forget_walk();
        document = std::move(loaded);
        aliased = loaded_aliased;
        return Walk::Loaded;
    }
    // What was walked must be what the document finally holds where the walk after the load
    // would find it.
    if (loaded_aliased || !loaded.is_map()) return redo();
    const Value* report = loaded.as_map().find("report");
    if (!report || !report->is_map()) return redo();
    const Value* final_tasks = report->as_map().find("tasks");
    const Value* final_plugins = report->as_map().find("plugins");
    if (!final_tasks || !final_tasks->same_object(tasks)) return redo();
    if (plugins.is_null() ? final_plugins != nullptr : !final_plugins || !final_plugins->same_object(plugins))
        return redo();
    try {
        _parse_job_info(*report);
        _parse_job_summary(*report);
        results["scripts"] = scripts;
        add_job_plugins(scripts.as_list(), final_plugins, "post");
    } catch (...) {
        if (runtime::aio::is_cancellation(std::current_exception())) throw;
        return redo();
    }
    forget_walk();
    sections_ahead = filer.finish(true);
    // The tasks walked last are freed with the rest of the document, after the base parse.
    Value rest = Value::new_map();
    rest.as_map().append("report", *report);
    rest.as_map().append("tasks", Value(std::move(walked_last)));
    document = std::move(rest);
    aliased = false;
    return Walk::Done;
}

}  // namespace korvex::log::commands::parser
