/*
 * Fetches and converts the tree on a worker thread while the calling coroutines wait. `run` joins
 * or starts the flight kept in the shared `State`, and the flight's job copies what it needs
 * before it leaves the loop thread.
 */
#include "korvex/log/commands/live/tree_fetch.hpp"

#include "korvex/log/commands/parser/live/live.hpp"
#include "korvex/reporter/reporter.hpp"

namespace korvex::log::commands {

using runtime::Value;
using runtime::aio::Task;

struct TreeFetch::State {
    std::string socketpath;
    std::shared_ptr<parser::live::SectionHandler> converter;
    std::chrono::milliseconds timeout;
    runtime::aio::SingleFlight<Value> flight;
};

namespace {

// Never destroyed: a fetch blocked at process exit must not hold the exit up.
boost::asio::thread_pool& tree_pool() {
    // One thread serves every `TreeFetch` in the process, so a fetch stuck on one reporter delays
    // the others until its timeout.
    static auto* pool = new boost::asio::thread_pool(1);
    return *pool;
}

Task<Value> fetch_once(std::shared_ptr<TreeFetch::State> state) {
    // Copies, so the worker thread never reads `State`.
    auto fetch = [socketpath = state->socketpath, converter = state->converter, timeout = state->timeout] {
        reporter::Explorer explorer(socketpath, timeout);
        return converter->parse_testsuite(explorer.testsuite());
    };
    co_return co_await runtime::aio::offload_to(tree_pool(), std::move(fetch));
}

}  // namespace

TreeFetch::TreeFetch(std::string socketpath, std::shared_ptr<parser::live::SectionHandler> converter,
                     std::chrono::milliseconds timeout)
    : state_(std::make_shared<State>()) {
    state_->socketpath = std::move(socketpath);
    state_->converter = std::move(converter);
    state_->timeout = timeout;
}

Task<Value> TreeFetch::run() {
    auto state = state_;  // the flight's bookkeeping outlives this object if it must
    auto make = [state] { return fetch_once(state); };
    // The key is fixed, so all callers of this object meet in one flight.
    co_return co_await state->flight.run("tree", std::move(make));
}

}  // namespace korvex::log::commands
