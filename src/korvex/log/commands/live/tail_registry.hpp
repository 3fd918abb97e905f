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
// A record lives as long as its tail: each registration has its own generation, a new one of the
// same (session, name, event) replaces the record and ends the earlier tail (woken, it finds its
// generation gone), and a tail that ends removes its own record. So the records are the running
// tails, which is what the caps count; empty name and event levels are removed with them.
//
// Loop thread only; no locks. No operation suspends between its lookup and its change.
#include <chrono>
#include <deque>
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
    uint64_t generation = 0;  // which registration of this key the record belongs to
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

    // A fresh record {stop_tailing: false}, replacing one of the same session, name and event
    // (whose tail is woken to end); returns the record's generation.
    uint64_t start(const std::string& sid, const std::string& name, const std::string& event_name);
    // True when a registration of this key is allowed: it replaces a record, or the session has
    // fewer than `per_session` records and the registry fewer than `total`.
    bool admits(const std::string& sid, const std::string& name, const std::string& event_name,
                size_t per_session, size_t total) const;
    // True while the record of this key is the one registered as `generation`.
    bool holds(const std::string& sid, const std::string& name, const std::string& event_name,
               uint64_t generation) const;
    // The tail of `generation` has ended: its record goes, unless a later one replaced it.
    void finish(const std::string& sid, const std::string& name, const std::string& event_name,
                uint64_t generation);
    size_t running(const std::string& sid) const;
    size_t running() const { return total_; }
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
    // Calls `finish` for this registration when it goes (however the tail ends).
    Watch hold(const std::string& sid, const std::string& name, const std::string& event_name, uint64_t generation);

    // The registry as nested maps, for checks.
    const std::map<std::string, Names>& records() const { return records_; }

private:
    struct Key {
        std::string event_name, name, sid;
        auto operator<=>(const Key&) const = default;
    };
    void wake_key(const Key& key);
    // Erases one record and whatever levels it leaves empty.
    void erase(std::map<std::string, Names>::iterator by_event, Names::iterator by_name, Sessions::iterator record);

    uint64_t next_generation_ = 0;
    size_t total_ = 0;
    std::map<std::string, size_t> per_session_;

    std::map<std::string, Names> records_;
    std::multimap<Key, std::weak_ptr<TailWake>> watchers_;
    std::multimap<std::string, std::weak_ptr<TailWake>> session_watchers_;
    // Sessions that have disconnected: their commands still running end at their next wait.
    // The most recent ones only (the server also cancels a departed session's commands), so a
    // flood of short sessions does not grow it.
    std::set<std::string> gone_;
    std::deque<std::string> gone_order_;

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
