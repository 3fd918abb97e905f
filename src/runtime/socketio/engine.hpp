#pragma once
// The Engine.IO v4 server: sessions over long-polling and WebSocket, the polling → WebSocket
// upgrade, server pings with a pong deadline, and one outbound queue per session.
//
// Loop-thread only. `handle` is the raw handler of a mount point: it answers polling requests
// and runs a WebSocket for as long as it lives, so the web server's shutdown reaches it. The
// callbacks run synchronously on the loop, in packet order; they may call `send` and `close`.
// A session whose transport fails, that misses a pong, or sends anything malformed is closed:
// `on_close` runs once, its sid is refused from then on and its timer stops.
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/aio/aio.hpp"
#include "runtime/socketio/engine_packet.hpp"

namespace runtime::web {
struct RawConnection;
}

namespace runtime::socketio::engine {

struct Options {
    std::chrono::milliseconds ping_interval{25'000};
    std::chrono::milliseconds ping_timeout{20'000};
    // Handshake to `Session::clear_connect_deadline`; zero: none.
    std::chrono::milliseconds connect_timeout{0};
    uint64_t max_payload = 1'000'000;
    std::string cors_allowed_origins = "*";
    bool logging = false;
    size_t max_queued_bytes = 64 * 1024 * 1024;
    // All sessions' queues together; a send past it closes its session unless that queue is
    // empty (so one message to an idle session always goes).
    size_t max_queued_bytes_total = 256 * 1024 * 1024;
    // Sessions open at once, in all and per peer address (0: no cap).
    size_t max_sessions = 0;
    size_t max_sessions_per_peer = 0;
    std::function<bool(std::string_view origin, std::string_view host)> allow_origin;  // as socketio::Options
};

class Session;
using SessionPtr = std::shared_ptr<Session>;

struct Callbacks {
    std::function<void(const SessionPtr&)> on_open;
    std::function<void(const SessionPtr&, Packet message)> on_message;  // message packets only
    std::function<void(const SessionPtr&, const std::string& reason)> on_close;
};

enum class Transport { Polling, WebSocket };

class Session : public std::enable_shared_from_this<Session> {
public:
    using Clock = std::chrono::steady_clock;
    struct Host;  // the engine's shared state, internal

    Session(std::shared_ptr<Host> host, std::string id, Transport transport);

    const std::string& id() const noexcept { return id_; }
    bool closed() const noexcept { return closed_; }
    // Queues a message packet; never suspends. False when the session is closed, or when the
    // queue bound is exceeded (the session is then closed with "transport error").
    bool send(Packet message);
    // Ends the session with `reason` ("transport close", "ping timeout", "parse error", ...).
    // A held poll is answered with a close packet, or a noop when the client asked to close.
    void close(const std::string& reason, bool client_asked = false);
    // The application has connected: the connect timeout no longer applies.
    void clear_connect_deadline() noexcept { connect_deadline_.reset(); }
    // The client asked to close over polling with no poll held: its last poll may still be on
    // its way (sent just before, on another connection), so the session lingers briefly for it.
    bool closing() const noexcept { return close_deadline_.has_value(); }

    // Per-session data of the layer above (the Socket.IO client state).
    std::shared_ptr<void> user;
    // The peer's address, and the order in which sessions were opened.
    std::string peer;
    uint64_t serial = 0;
    // Opened, but the application has not connected yet.
    bool awaiting_connect() const noexcept { return connect_deadline_.has_value(); }

    // Transport internals, used by the polling and WebSocket halves of the engine.
    Transport transport = Transport::Polling;
    bool upgrading = false;      // probe answered, waiting for the upgrade packet
    bool upgrade_taken = false;  // a WebSocket has asked to take this session over
    // WebSocket handshakes completed for this session: a poll that came before the current one's
    // was sent before its client could send anything on it.
    unsigned takeovers = 0;
    bool poll_released = false;  // a poll has been answered since the current one's handshake
    bool poll_held = false;
    std::deque<Packet> queue;
    size_t queued_bytes = 0;
    // Events for the held poll and the WebSocket writer, one waiter each: `notify` moves their
    // expiry to the past, so a wait started after it completes at once (no lost wake-up); a
    // waiter re-arms its own with `expires_at(max)` with no suspension between its last look at
    // the queue and its wait.
    boost::asio::steady_timer poll_wake;
    boost::asio::steady_timer write_wake;
    void notify();
    // Set by the WebSocket transport: bounds how long its connection may outlive the session
    // (a client that stopped reading keeps a write pending forever otherwise).
    std::function<void()> on_closed;

    void received(Packet packet);  // one packet from the client, of any type
    // Closes the session when a deadline has passed, even if its timer has not fired yet (a
    // loaded loop runs timers late; a request arriving after the deadline must see it gone).
    bool expire(Clock::time_point now);
    // Pings on schedule and closes on a missed pong or connect deadline; ends with the session.
    static aio::Task<void> heartbeat(SessionPtr self);

private:
    std::shared_ptr<Host> host_;
    std::string id_;
    bool closed_ = false;
    Clock::time_point next_ping_;
    std::optional<Clock::time_point> pong_deadline_;
    std::optional<Clock::time_point> connect_deadline_;
    std::optional<Clock::time_point> close_deadline_;
    boost::asio::steady_timer timer_;
};

class Engine {
public:
    Engine(Options options, Callbacks callbacks);
    ~Engine();  // closes every session without calling back
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    const Options& options() const noexcept;
    // The raw handler of a mount point. The engine must outlive the serving.
    aio::Task<void> handle(std::shared_ptr<web::RawConnection> conn);
    // Closes every session with `reason`, calling back.
    void close_all(const std::string& reason);
    size_t size() const noexcept;

private:
    std::shared_ptr<Session::Host> host_;
};

}  // namespace runtime::socketio::engine
