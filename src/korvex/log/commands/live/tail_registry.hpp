#pragma once
// The live view's tail registry `tailing_records`: event name ("tasklog", "readfile",
// "section_log"), then file name or section id, then session id, to one tail record.
//
// A running tail registers itself with `_start_tailing` and, before it sends each chunk, asks
// `_check_stop`, which hands a stopped record back (and removes it) exactly once. A stop (the
// browser's `stop_tailing`, or the reporter's end of a tailed section) also wakes the tails that
// watch that record, so they see it at once rather than when their file next grows; so does the
// end of the browser's session, which ends its tails and listing loops.
//
// Loop thread only; no locks. No operation suspends between its lookup and its change.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "runtime/aio/aio.hpp"
#include "runtime/value/value.hpp"

namespace korvex::log::commands {

struct TailRecord {
    bool stop_tailing = false;
    // The section's final live record, once the reporter has reported its end (section tails).
    runtime::Value data;
};

// One waiting task's alarm: `wait` returns when `wake` has been called (before or during it).
class TailWake {
public:
    explicit TailWake(boost::asio::any_io_executor executor);
    void wake();
    // Returns at once when woken since the last `wait`; clears the mark.
    runtime::aio::Task<void> wait();
    // Waits at most `delay`; true when woken (the mark is cleared), false on time-out.
    runtime::aio::Task<bool> wait_for(std::chrono::steady_clock::duration delay);

private:
    boost::asio::steady_timer timer_;
    bool woken_ = false;
};

class TailRegistry {
public:
    using Sessions = std::map<std::string, TailRecord>;
    using Names = std::map<std::string, Sessions>;

    // A fresh record {stop_tailing: false}, replacing one of the same session, name and event.
    void start(const std::string& sid, const std::string& name, const std::string& event_name);
    // The stopped record, removed; nullopt (and nothing created) otherwise.
    std::optional<TailRecord> check_stop(const std::string& sid, const std::string& name,
                                         const std::string& event_name);
    // Marks an existing record of this session stopped; false when there is none.
    bool stop(const std::string& sid, const std::string& name, const std::string& event_name);
    // Marks every session's record of a section tail stopped with the section's final record.
    void end_section(const std::string& id, const runtime::Value& record);
    // The session has gone: its records are dropped and its waiting tasks woken.
    void drop_session(const std::string& sid);
    bool session_gone(const std::string& sid) const { return gone_.contains(sid); }

    // Registers `wake` to be woken by a stop of this record or by the session's end; the
    // returned guard unregisters it.
    class Watch;
    Watch watch(const std::string& sid, const std::string& name, const std::string& event_name,
                std::shared_ptr<TailWake> wake);
    // Woken only by the session's end (listing loops).
    Watch watch_session(const std::string& sid, std::shared_ptr<TailWake> wake);

    // The registry as nested maps, for checks.
    const std::map<std::string, Names>& records() const { return records_; }

private:
    struct Key {
        std::string event_name, name, sid;
        auto operator<=>(const Key&) const = default;
    };
    void wake_key(const Key& key);

    std::map<std::string, Names> records_;
    std::multimap<Key, std::weak_ptr<TailWake>> watchers_;
    std::multimap<std::string, std::weak_ptr<TailWake>> session_watchers_;
    // Sessions that have disconnected: their commands still running end at their next wait.
    std::set<std::string> gone_;

public:
    class Watch {
    public:
        explicit Watch(std::function<void()> release) : release_(std::move(release)) {}
        Watch(Watch&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
        Watch(const Watch&) = delete;
        ~Watch() {
            if (release_) release_();
        }

    private:
        std::function<void()> release_;
    };
};

}  // namespace korvex::log::commands
