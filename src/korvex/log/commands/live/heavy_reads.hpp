#pragma once
// One heavy read in flight per browser session: a read that builds a big reply (a section's
// whole range, a long page) waits for the session's earlier one to be sent, so a page that fires
// many of them holds one reply's memory, not all of theirs. A bounded number may wait; the next
// is refused.
//
// Loop thread only; no locks. A waiting task that is cancelled leaves the queue.
#include <deque>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "runtime/aio/aio.hpp"

namespace korvex::log::commands {

class HeavyReads {
public:
    // Holds the session's turn until destroyed; the next waiter then goes.
    class Turn {
    public:
        Turn(HeavyReads* owner, std::string sid) : owner_(owner), sid_(std::move(sid)) {}
        Turn(Turn&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), sid_(std::move(other.sid_)) {}
        Turn(const Turn&) = delete;
        ~Turn() {
            if (owner_) owner_->release(sid_);
        }

    private:
        HeavyReads* owner_;
        std::string sid_;
    };

    // The session's turn, at once or after the reads before it. RuntimeError when
    // `max_waiting` reads of the session already wait.
    runtime::aio::Task<Turn> enter(std::string sid, size_t max_waiting);
    // Reads in flight or waiting, for checks.
    size_t queued(const std::string& sid) const;

private:
    struct Waiter {
        explicit Waiter(boost::asio::any_io_executor executor) : timer(std::move(executor)) {}
        boost::asio::steady_timer timer;
        bool granted = false;
    };
    struct Lane {
        bool busy = false;
        std::deque<std::shared_ptr<Waiter>> waiters;
    };
    void release(const std::string& sid);

    std::map<std::string, Lane> lanes_;
};

}  // namespace korvex::log::commands
