#pragma once
// Client side of a running job's reporter: `ReportClient` follows the job's section events,
// `Explorer` fetches its current test-suite tree. The wire protocol is in protocol.hpp.
//
// Threads: a ReportClient belongs to the event loop thread (runtime::aio::loop()); construct,
// connect, subscribe and close it there. Only `connected()`, `subscribed` and `socketpath()`
// may be read from other threads. An Explorer may be built on any thread: it opens a
// connection of its own and never touches the client's socket.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "runtime/aio/aio.hpp"
#include "runtime/value/value.hpp"

namespace korvex::reporter {

namespace detail {
struct ClientState;
}

class ReportClient {
public:
    using Callback = std::function<runtime::aio::Task<void>(runtime::Value)>;

    // Stores the path of the job's "reporter.sock"; opens nothing.
    explicit ReportClient(std::string socketpath);
    // Closes the connection (a running subscription ends at its next suspension).
    ~ReportClient();
    ReportClient(const ReportClient&) = delete;
    ReportClient& operator=(const ReportClient&) = delete;

    // Blocking connect and greeting (bounded by a few seconds). Raises FileNotFoundError when
    // the socket file is missing, OSError when nobody listens on it (a stale socket left by a
    // dead job), when the greeting does not come or speaks another protocol version.
    // Connecting an already connected client does nothing.
    void connect();
    // The same on the loop, without blocking it: the connect and the wait for the greeting are
    // awaited, the wait bounded by `greeting_timeout`. Raises as connect() does, with messages
    // that say what was found: no socket file, a socket nobody listens on, a reporter that
    // accepted but did not greet in time, or closed, or greeted in another protocol.
    runtime::aio::Task<void> async_connect(std::chrono::milliseconds greeting_timeout = std::chrono::seconds(5));

    // Sets `subscribed`, asks the reporter for its events and hands each message (a map with
    // at least "event", date-times decoded) to `callback`, awaiting it before the next one, in
    // arrival order. Ends normally when the reporter ends the stream, when `close()` is called
    // or once `subscribed` is false (no message is delivered after that). A callback that
    // throws is logged at debug level and the subscription goes on. A frame that does not parse,
    // exceeds kMaxFrameBytes or speaks another version ends the connection with an error log
    // line; the returned task still ends normally. Raises RuntimeError when not connected.
    // The task holds the connection's state itself, so the client may be destroyed before it
    // ends (which closes the connection). One subscription per connection.
    runtime::aio::Task<void> subscribe(Callback callback);

    // Ends the connection and any subscription on it. Harmless when already closed.
    void close();

    // True between a successful connect() and close() or the reporter's end of stream.
    bool connected() const noexcept;
    // Why the connection ended without close() or `subscribed` being cleared: the reporter
    // ended the stream, a read failed, a frame was bad or an error frame came. Empty while
    // connected and after an end asked for here. Loop thread.
    const std::string& end_reason() const noexcept;

    const std::string& socketpath() const noexcept;

private:
    std::shared_ptr<detail::ClientState> state_;

public:
    // Whether messages are to be delivered: set by subscribe(), cleared by its owner to stop
    // delivery (no message reaches the callback after it is false).
    std::atomic<bool>& subscribed;
};

// The job's current test-suite tree, fetched at construction over a connection of its own
// (blocking; run it on a worker, never on the loop). Raises like ReportClient::connect, and
// OSError when the reporter answers with an error or closes early, RuntimeError when `client`
// is not connected.
class Explorer {
public:
    explicit Explorer(const ReportClient& client);
    // Fetches from the socket directly (tests, tools).
    explicit Explorer(const std::string& socketpath);

    // The job object (a map): seq_num, fullid, name, type, starttime, stoptime, runtime,
    // result, tasks, ... as protocol.hpp describes. Owned by this Explorer; maps in it are
    // shared handles, so a conversion that writes into them writes into this tree.
    const runtime::Value& testsuite() const noexcept { return tree_; }

private:
    runtime::Value tree_;
};

}  // namespace korvex::reporter
