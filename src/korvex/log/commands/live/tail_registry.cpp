/*
 * Holds the running tails in nested maps and wakes the coroutines that watch them. `start` issues
 * a generation, which the tail passes to `holds` and `finish`, so a replaced tail can neither pass
 * for its successor nor remove the successor's record. `total_` and `per_session_` mirror the
 * records: only `start` adds to them and only `erase` subtracts. A wake carries no reason, so the
 * woken task has to ask the registry what changed.
 */
#include "korvex/log/commands/live/tail_registry.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace korvex::log::commands {

namespace asio = boost::asio;
using runtime::aio::Task;

namespace {
// Past this many, the oldest ids are forgotten: `session_gone` then answers false for them and a
// late `watch` is no longer woken at once.
constexpr size_t kRememberedGone = 4096;
}

TailWake::TailWake(asio::any_io_executor executor) : timer_(std::move(executor)) {
    timer_.expires_at(asio::steady_timer::time_point::max());
}

void TailWake::wake() {
    // Cancelling ends only a wait already pending; the mark keeps a wake that comes while nobody
    // is waiting.
    woken_ = true;
    timer_.cancel();
}

namespace {
// A cancellation of the awaiting task itself passes on as the usual error.
Task<void> throw_if_cancelled() {
    // Both waits drop the timer's result, and a wake also ends the timer by cancelling it, so only
    // this state tells a wake from a cancelled task.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}
}  // namespace

Task<void> TailWake::wait() {
    while (!woken_) {
        // An earlier `wait_for` may have left a deadline already past, which would make this loop
        // spin.
        timer_.expires_at(asio::steady_timer::time_point::max());
        co_await timer_.async_wait(runtime::aio::use_tuple);
        co_await throw_if_cancelled();
    }
    woken_ = false;
}

Task<bool> TailWake::wait_for(std::chrono::steady_clock::duration delay) {
    if (!woken_) {
        timer_.expires_after(delay);
        co_await timer_.async_wait(runtime::aio::use_tuple);
    }
    // Checked before the mark is taken: a cancelled task throws even when woken, and the mark
    // stays set.
    co_await throw_if_cancelled();
    co_return std::exchange(woken_, false);
}

uint64_t TailRegistry::start(const std::string& sid, const std::string& name, const std::string& event_name) {
    auto& sessions = records_[event_name][name];
    auto [record, added] = sessions.try_emplace(sid);
    if (added) {
        ++total_;
        ++per_session_[sid];
    }
    // Counting starts at 1, so the default 0 is never issued. Starting one key twice gives 1, then
    // 2, with `total_` still 1; `finish` with 1 then does nothing. The new record also drops an
    // old stop mark.
    record->second = TailRecord{false, runtime::Value(), ++next_generation_};
    // The earlier tail of this key, if any, sees its generation gone and ends.
    if (!added) wake_key({event_name, name, sid});
    return record->second.generation;
}

bool TailRegistry::admits(const std::string& sid, const std::string& name, const std::string& event_name,
                          size_t per_session, size_t total) const {
    if (auto by_event = records_.find(event_name); by_event != records_.end()) {
        if (auto by_name = by_event->second.find(name); by_name != by_event->second.end()) {
            // A replacement raises neither count, so it passes at the caps: with `per_session` 2
            // and two records held, either key may start again but a third is refused.
            if (by_name->second.contains(sid)) return true;
        }
    }
    return running(sid) < per_session && total_ < total;
}

bool TailRegistry::holds(const std::string& sid, const std::string& name, const std::string& event_name,
                         uint64_t generation) const {
    auto by_event = records_.find(event_name);
    if (by_event == records_.end()) return false;
    auto by_name = by_event->second.find(name);
    if (by_name == by_event->second.end()) return false;
    auto record = by_name->second.find(sid);
    return record != by_name->second.end() && record->second.generation == generation;
}

void TailRegistry::finish(const std::string& sid, const std::string& name, const std::string& event_name,
                          uint64_t generation) {
    auto by_event = records_.find(event_name);
    if (by_event == records_.end()) return;
    auto by_name = by_event->second.find(name);
    if (by_name == by_event->second.end()) return;
    auto record = by_name->second.find(sid);
    // Also reached after `check_stop` or `drop_session` took the record, so a late `finish` does
    // nothing.
    if (record == by_name->second.end() || record->second.generation != generation) return;
    erase(by_event, by_name, record);
}

size_t TailRegistry::running(const std::string& sid) const {
    auto it = per_session_.find(sid);
    return it == per_session_.end() ? 0 : it->second;
}

void TailRegistry::erase(std::map<std::string, Names>::iterator by_event, Names::iterator by_name,
                         Sessions::iterator record) {
    // Must come before the record is erased, since the session id is read from its key.
    auto count = per_session_.find(record->first);
    if (count != per_session_.end() && --count->second == 0) per_session_.erase(count);
    --total_;
    by_name->second.erase(record);
    // Levels go from the inside out; map erasure leaves the iterators to the outer levels valid.
    if (by_name->second.empty()) by_event->second.erase(by_name);
    if (by_event->second.empty()) records_.erase(by_event);
}

std::optional<TailRecord> TailRegistry::check_stop(const std::string& sid, const std::string& name,
                                                   const std::string& event_name) {
    auto by_event = records_.find(event_name);
    if (by_event == records_.end()) return std::nullopt;
    auto by_name = by_event->second.find(name);
    if (by_name == by_event->second.end()) return std::nullopt;
    auto record = by_name->second.find(sid);
    if (record == by_name->second.end() || !record->second.stop_tailing) return std::nullopt;
    // Moved out first, because `erase` destroys the record. From here `holds` is false for this
    // tail.
    TailRecord stopped = std::move(record->second);
    erase(by_event, by_name, record);
    return stopped;
}

bool TailRegistry::stop(const std::string& sid, const std::string& name, const std::string& event_name) {
    auto by_event = records_.find(event_name);
    if (by_event == records_.end()) return false;
    auto by_name = by_event->second.find(name);
    if (by_name == by_event->second.end()) return false;
    auto record = by_name->second.find(sid);
    if (record == by_name->second.end()) return false;
    // The record stays in place and counted, so the woken tail can still find the mark through
    // `check_stop`.
    record->second.stop_tailing = true;
    wake_key({event_name, name, sid});
    return true;
}

void TailRegistry::end_section(const std::string& id, const runtime::Value& record) {
    auto by_event = records_.find("section_log");
    if (by_event == records_.end()) return;
    auto by_name = by_event->second.find(id);
    if (by_name == by_event->second.end()) return;
    for (auto& [sid, tail] : by_name->second) {
        tail.stop_tailing = true;
        tail.data = record;
        // Cancelling a timer queues the waiter's completion instead of running it here, so no tail
        // can change this map during the loop.
        wake_key({"section_log", id, sid});
    }
}

void TailRegistry::drop_session(const std::string& sid) {
    // A repeated id is not queued again, which keeps the set and the queue holding the same ids.
    if (gone_.insert(sid).second) {
        gone_order_.push_back(sid);
        if (gone_order_.size() > kRememberedGone) {
            gone_.erase(gone_order_.front());
            gone_order_.pop_front();
        }
    }
    // Collected first, because `erase` may remove the very levels these loops are standing on.
    std::vector<std::pair<std::string, std::string>> held;  // (event name, name)
    for (const auto& [event_name, names] : records_) {
        for (const auto& [name, sessions] : names) {
            if (sessions.contains(sid)) held.emplace_back(event_name, name);
        }
    }
    for (const auto& [event_name, name] : held) {
        auto by_event = records_.find(event_name);
        auto by_name = by_event->second.find(name);
        erase(by_event, by_name, by_name->second.find(sid));
    }
    std::vector<std::shared_ptr<TailWake>> woken;
    // Keys sort by event name first, so one session's watchers are not adjacent and the whole map
    // is scanned.
    for (auto& [key, weak] : watchers_) {
        if (key.sid != sid) continue;
        if (auto wake = weak.lock()) woken.push_back(std::move(wake));
    }
    auto [first, last] = session_watchers_.equal_range(sid);
    for (auto it = first; it != last; ++it) {
        if (auto wake = it->second.lock()) woken.push_back(std::move(wake));
    }
    for (auto& wake : woken) wake->wake();
}

void TailRegistry::wake_key(const Key& key) {
    auto [first, last] = watchers_.equal_range(key);
    for (auto it = first; it != last; ++it) {
        if (auto wake = it->second.lock()) wake->wake();
    }
}

TailRegistry::Watch TailRegistry::watch(const std::string& sid, const std::string& name,
                                        const std::string& event_name, std::shared_ptr<TailWake> wake) {
    // The map holds a weak pointer, so the caller must keep `wake` alive. Multimap iterators
    // survive other insertions and erasures, so the guard removes exactly its own entry, even
    // among equal keys. The registry must outlive the guard.
    auto it = watchers_.emplace(Key{event_name, name, sid}, wake);
    // `drop_session` has already run for this id and would not reach the new entry. An earlier
    // `stop` is not replayed, so check for one after registering.
    if (gone_.contains(sid)) wake->wake();
    return Watch([this, it] { watchers_.erase(it); });
}

TailRegistry::Watch TailRegistry::watch_session(const std::string& sid, std::shared_ptr<TailWake> wake) {
    auto it = session_watchers_.emplace(sid, wake);
    if (gone_.contains(sid)) wake->wake();
    return Watch([this, it] { session_watchers_.erase(it); });
}

TailRegistry::Watch TailRegistry::hold(const std::string& sid, const std::string& name, const std::string& event_name,
                                       uint64_t generation) {
    // The strings are captured by value because the guard outlives the arguments.
    return Watch([this, sid, name, event_name, generation] { finish(sid, name, event_name, generation); });
}

}  // namespace korvex::log::commands
