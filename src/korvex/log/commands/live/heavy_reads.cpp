/*
 * Queues each session's heavy reads in a lane, oldest first. The lane lives from the first enter
 * until a release finds nobody waiting; destroying a Turn calls release, which wakes the next
 * waiter or erases the lane.
 */
#include "korvex/log/commands/live/heavy_reads.hpp"

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/error.hpp"

namespace korvex::log::commands {

namespace asio = boost::asio;
using runtime::aio::Task;

Task<HeavyReads::Turn> HeavyReads::enter(std::string sid, size_t max_waiting) {
    Lane& lane = lanes_[sid];
    if (!lane.busy) {
        lane.busy = true;
        co_return Turn(this, sid);
    }
    // With max_waiting 4, one read holds the turn, four wait and a sixth throws.
    if (lane.waiters.size() >= max_waiting) {
        throw runtime::RuntimeError(
            "Too many log reads of this session at once: wait for the replies already asked for.");
    }
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    // No deadline: only release or a cancelled task ends the wait.
    waiter->timer.expires_at(asio::steady_timer::time_point::max());
    lane.waiters.push_back(waiter);
    co_await waiter->timer.async_wait(runtime::aio::use_tuple);
    if (waiter->granted) {
        // Built before the cancellation check, so that the throw destroys it and releases the
        // lane, which would otherwise stay busy.
        Turn turn(this, sid);
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
            throw boost::system::system_error(asio::error::operation_aborted);  // the turn passes on
        }
        co_return turn;
    }
    // Woken without the turn: the task was cancelled. Leave the queue.
    if (auto it = lanes_.find(sid); it != lanes_.end()) {
        auto& waiters = it->second.waiters;
        waiters.erase(std::remove(waiters.begin(), waiters.end(), waiter), waiters.end());
    }
    throw boost::system::system_error(asio::error::operation_aborted);
}

size_t HeavyReads::queued(const std::string& sid) const {
    auto it = lanes_.find(sid);
    if (it == lanes_.end()) return 0;
    return (it->second.busy ? 1 : 0) + it->second.waiters.size();
}

void HeavyReads::release(const std::string& sid) {
    auto it = lanes_.find(sid);
    if (it == lanes_.end()) return;
    Lane& lane = it->second;
    if (lane.waiters.empty()) {
        lanes_.erase(it);
        return;
    }
    auto next = lane.waiters.front();
    lane.waiters.pop_front();
    // Set before the wake-up: enter tells a handover from a cancellation by it. The lane stays
    // busy, so a read arriving before the waiter resumes queues behind it.
    next->granted = true;
    next->timer.cancel();
}

}  // namespace korvex::log::commands
