// Engine.IO sessions: queue, heartbeat, close; request validation and the polling handshake.
#include <boost/asio/write.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <utility>

#include "runtime/logging/logging.hpp"
#include "runtime/socketio/engine_host.hpp"
#include "runtime/web/http_error.hpp"

namespace runtime::socketio::engine {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Bounds a single response write in `answer` and `preflight`. Both lift it again with
// `expires_never`, or it would also run against whatever the connection does next.
constexpr auto kWriteTimeout = std::chrono::seconds(30);
// How long a session closed by a polling client waits for a poll sent at the same moment.
constexpr auto kPollCloseGrace = std::chrono::milliseconds(100);

// Engine.IO's error codes, as clients and tools print them.
const char* error_message(int code) {
    // Code 3 has no case of its own: it shares the default text with any unlisted code.
    switch (code) {
        case 0: return "Transport unknown";
        case 1: return "Session ID unknown";
        case 2: return "Bad handshake method";
        case 4: return "Forbidden";
        case 5: return "Unsupported protocol version";
        default: return "Bad request";
    }
}

}  // namespace

// Both wake timers start at `max`, which means not signalled. The heartbeat cannot start here,
// because it needs a `SessionPtr` and no shared owner exists until construction is over;
// `Host::open` spawns it.
Session::Session(std::shared_ptr<Host> host, std::string id, Transport transport_)
    : transport(transport_),
      poll_wake(aio::loop(), Clock::time_point::max()),
      write_wake(aio::loop(), Clock::time_point::max()),
      host_(std::move(host)),
      id_(std::move(id)),
      timer_(aio::loop()) {
    auto now = Clock::now();
    next_ping_ = now + host_->options.ping_interval;
    // With a timeout of zero no deadline is set, so `awaiting_connect` is false from the start.
    if (host_->options.connect_timeout.count() > 0) connect_deadline_ = now + host_->options.connect_timeout;
}

// Charges one byte more than the data, so empty messages count too. With the default bound of
// 67108864 and 67108800 bytes queued, a message of 63 bytes still fits exactly, while one of 64
// closes the session. `on_close` then runs inside this call, before the caller sees false.
bool Session::send(Packet message) {
    if (closed_) return false;
    size_t size = message.data.size() + 1;
    if (queued_bytes + size > host_->options.max_queued_bytes) {
        close("transport error");
        return false;
    }
    queued_bytes += size;
    queue.push_back(std::move(message));
    notify();
    return true;
}

// Moving the expiry cancels a wait in progress, so a waiter can wake with an error code as well as
// without one: what counts is the state of the queue, not the code.
void Session::notify() {
    // Already signalled since the waiter last re-armed: nothing to add (a burst of sends then
    // costs one timer operation, not one each).
    if (poll_wake.expiry() != Clock::time_point::min()) poll_wake.expires_at(Clock::time_point::min());
    // Tested apart from `poll_wake`, since each waiter re-arms only its own timer and one may
    // still be signalled when the other is not.
    if (write_wake.expiry() != Clock::time_point::min()) write_wake.expires_at(Clock::time_point::min());
}

// The order matters. `closed_` is set first, so a callback that closes again returns at once, and
// `self` keeps the object alive when the map gives up its reference. `on_close` comes last: it
// finds the session out of the map, and a `send` from it returns false.
void Session::close(const std::string& reason, bool client_asked) {
    if (closed_) return;
    auto self = shared_from_this();
    closed_ = true;
    if (auto it = host_->sessions.find(id_); it != host_->sessions.end() && it->second == self) {
        host_->sessions.erase(it);
    }
    // Wakes the heartbeat, which sees `closed_` and ends, releasing its reference to the session.
    timer_.cancel();
    // Pushed straight onto the queue because `send` refuses once `closed_` is set. With no poll
    // held there is nobody to answer, so nothing is added.
    if (poll_held) queue.push_back(Packet{client_asked ? PacketType::Noop : PacketType::Close, false, {}});
    notify();
    // Emptied before it is called, so whatever the function captured is released once it has run.
    if (on_closed) std::exchange(on_closed, nullptr)();
    host_->debug("session " + id_ + " closed: " + reason);
    if (host_->callbacks.on_close) host_->callbacks.on_close(self, reason);
}

void Session::received(Packet packet) {
    if (closed_ || closing()) return;
    switch (packet.type) {
        case PacketType::Pong:
            // A pong with no ping outstanding is ignored and does not move the schedule.
            if (pong_deadline_) {
                pong_deadline_.reset();
                next_ping_ = Clock::now() + host_->options.ping_interval;
                // The heartbeat sleeps until the pong deadline, which can lie after the next ping.
                // With an interval of 5 s and a timeout of 20 s, a ping at 5 answered at 6 makes
                // the next one due at 11, but the sleep would last until 25.
                timer_.cancel();
            }
            return;
        case PacketType::Message:
            if (host_->callbacks.on_message) host_->callbacks.on_message(shared_from_this(), std::move(packet));
            return;
        case PacketType::Close:
            // The session stays in the map for the grace period so that a late poll still finds
            // it, while further packets are dropped by the `closing` test above. Cancelling the
            // timer makes the heartbeat take up the new, nearer deadline.
            if (transport == Transport::Polling && !poll_held) {
                close_deadline_ = Clock::now() + kPollCloseGrace;
                timer_.cancel();
                return;
            }
            close("transport close", true);
            return;
        case PacketType::Noop: return;
        default: close("parse error"); return;  // open, ping and upgrade never come this way
    }
}

// When several deadlines have passed, the first one tested gives the reason, so a missed pong is
// reported before a connect timeout. The comparisons include equality, so a timer firing exactly
// on its deadline closes the session.
bool Session::expire(Clock::time_point now) {
    if (closed_) return true;
    if (pong_deadline_ && now >= *pong_deadline_) {
        close("ping timeout");
        return true;
    }
    if (close_deadline_ && now >= *close_deadline_) {
        close("transport close", true);
        return true;
    }
    if (connect_deadline_ && now >= *connect_deadline_) {
        close("connect timeout");
        return true;
    }
    return false;
}

// Holds the session by value, so it lives at least until this loop ends. Each wake-up, fired or
// cancelled, works everything out afresh from the deadlines; code that brings a deadline forward
// only has to cancel `timer_`.
aio::Task<void> Session::heartbeat(SessionPtr self) {
    for (;;) {
        if (self->expire(Clock::now())) co_return;
        // The pong deadline counts from when the ping was due, not when the loop got round to it:
        // a client that answers late is dropped on time even on a busy machine.
        if (!self->pong_deadline_ && Clock::now() >= self->next_ping_) {
            // With the defaults, a ping due at 25 s but queued at 26 s must be answered by 45 s,
            // not 46 s.
            self->pong_deadline_ = self->next_ping_ + self->host_->options.ping_timeout;
            // Charged like an empty message in `send`, but without the bound check, so a full
            // queue does not stop a ping.
            self->queued_bytes += 1;
            self->queue.push_back(Packet{PacketType::Ping, false, {}});
            self->notify();
        }
        // While a pong is awaited `next_ping_` is already past, and sleeping until it would spin
        // the loop.
        Clock::time_point due = self->pong_deadline_ ? *self->pong_deadline_ : self->next_ping_;
        if (self->connect_deadline_) due = std::min(due, *self->connect_deadline_);
        if (self->close_deadline_) due = std::min(due, *self->close_deadline_);
        self->timer_.expires_at(due);
        co_await self->timer_.async_wait(aio::use_tuple);
        if (self->closed_) co_return;
    }
}

SessionPtr Session::Host::find(std::string_view sid) {
    auto it = sessions.find(sid);
    if (it == sessions.end()) return nullptr;
    // Copied before `expire`, which may close the session and so erase the entry `it` points to.
    SessionPtr session = it->second;
    if (session->expire(Session::Clock::now())) return nullptr;
    return session;
}

// Does not call `on_open`: the caller does that once it has what it needs from the new session.
SessionPtr Session::Host::open(Transport transport) {
    auto session = std::make_shared<Session>(shared_from_this(), new_id(), transport);
    sessions.emplace(session->id(), session);
    tasks.spawn("socketio.heartbeat", Session::heartbeat(session));
    debug("session " + session->id() + " opened");
    return session;
}

// Written by hand without escaping, so ids must hold no character that JSON would escape. With the
// defaults it ends in "pingInterval":25000,"pingTimeout":20000,"maxPayload":1000000}, the times in
// milliseconds.
std::string Session::Host::open_packet(const Session& session, bool offer_upgrade) const {
    std::string out = "0{\"sid\":\"" + session.id() + "\",\"upgrades\":[";
    if (offer_upgrade) out += "\"websocket\"";
    out += "],\"pingInterval\":" + std::to_string(options.ping_interval.count());
    out += ",\"pingTimeout\":" + std::to_string(options.ping_timeout.count());
    out += ",\"maxPayload\":" + std::to_string(options.max_payload) + "}";
    return out;
}

void Session::Host::debug(const std::string& text) const {
    if (options.logging) logging::get_logger("runtime.socketio").debug(text);
}

// `host` is a reference used across a suspension, so the caller must keep it alive until this
// finishes; `dispatch` does so with its own shared pointer.
aio::Task<void> answer(std::shared_ptr<web::RawConnection> conn, const Session::Host& host, int status,
                       std::string body, bool close) {
    http::response<http::string_body> res{static_cast<http::status>(status), conn->request.version()};
    res.set(http::field::content_type, "text/plain; charset=UTF-8");
    res.set(http::field::access_control_allow_origin, host.options.cors_allowed_origins);
    res.body() = std::move(body);
    res.keep_alive(!close && conn->request.keep_alive());
    res.prepare_payload();
    conn->stream.expires_after(kWriteTimeout);
    auto [ec, n] = co_await http::async_write(conn->stream, res, aio::use_tuple);
    conn->stream.expires_never();
    if (ec || close) {
        // The web server must not read on from a connection we gave up.
        conn->taken_over = true;
        boost::system::error_code ignored;
        conn->stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        conn->stream.socket().close(ignored);
    }
}

aio::Task<void> refuse(std::shared_ptr<web::RawConnection> conn, const Session::Host& host, int code, bool close) {
    std::string body = "{\"code\":" + std::to_string(code) + ",\"message\":\"" + error_message(code) + "\"}";
    co_await answer(std::move(conn), host, code == 4 ? 403 : 400, std::move(body), close);
}

namespace {

aio::Task<void> preflight(std::shared_ptr<web::RawConnection> conn, const Session::Host& host) {
    http::response<http::string_body> res{http::status::no_content, conn->request.version()};
    res.set(http::field::access_control_allow_origin, host.options.cors_allowed_origins);
    res.set(http::field::access_control_allow_methods, "GET,HEAD,PUT,PATCH,POST,DELETE");
    // Echoes the header names the client asked for, and leaves the field out when it named none.
    if (auto asked = conn->request.find(http::field::access_control_request_headers); asked != conn->request.end()) {
        res.set(http::field::access_control_allow_headers, asked->value());
    }
    res.keep_alive(conn->request.keep_alive());
    res.prepare_payload();
    conn->stream.expires_after(kWriteTimeout);
    auto [ec, n] = co_await http::async_write(conn->stream, res, aio::use_tuple);
    conn->stream.expires_never();
    if (ec) conn->taken_over = true;
}

aio::Task<void> dispatch(std::shared_ptr<Session::Host> host, std::shared_ptr<web::RawConnection> conn) {
    const auto& req = conn->request;
    std::optional<web::Request> parsed;
    try {
        // A failure only leaves `parsed` empty, since `co_await` is not allowed inside a catch
        // block. The refusal follows after the origin check.
        parsed.emplace(std::string(req.method_string()), std::string_view(req.target()));
    } catch (const web::HttpError&) {
    }
    bool upgrade = beast::websocket::is_upgrade(req);
    if (auto origin = req.find(http::field::origin); origin != req.end() && host->options.allow_origin) {
        auto host_header = req.find(http::field::host);
        std::string_view host_name = host_header == req.end() ? std::string_view() : std::string_view(host_header->value());
        if (!host->options.allow_origin(std::string_view(origin->value()), host_name)) {
            co_return co_await refuse(conn, *host, 4, true);
        }
    }
    if (!parsed) co_return co_await refuse(conn, *host, 3, upgrade);
    if (req.method() == http::verb::options && !upgrade) co_return co_await preflight(conn, *host);

    auto eio = parsed->query_param("EIO");
    auto transport = parsed->query_param("transport");
    // A missing `EIO` compares unequal too and gets the same refusal.
    if (eio != "4") co_return co_await refuse(conn, *host, 5, upgrade);
    if (transport != "polling" && transport != "websocket") co_return co_await refuse(conn, *host, 0, upgrade);
    bool websocket = transport == "websocket";
    // The query and the headers must agree: `transport=websocket` without an upgrade is refused,
    // and so is `polling` with one.
    if (websocket != upgrade) co_return co_await refuse(conn, *host, 3, upgrade);

    SessionPtr session;
    // An unknown or expired sid is refused rather than given a new session; only a request with no
    // sid leaves `session` null and goes on to open one.
    if (auto sid = parsed->query_param("sid")) {
        session = host->find(*sid);
        if (!session) co_return co_await refuse(conn, *host, 1, upgrade);
    }
    if (websocket) {
        if (session && session->closing()) co_return co_await refuse(conn, *host, 3, true);
        // Another WebSocket for a session that already has one (or is being upgraded): as other
        // Engine.IO servers do, accept it and close it at once; the session's own goes on.
        if (session && (session->transport != Transport::Polling || session->upgrade_taken)) {
            co_return co_await turn_away_websocket(conn);
        }
        co_return co_await handle_websocket(host, conn, session);
    }
    if (!session) {
        if (req.method() != http::verb::get) co_return co_await refuse(conn, *host, 2);
        session = host->open(Transport::Polling);
        // Built before `on_open` runs, and sent even if that callback closes the session. Messages
        // the callback sends go to the queue, not into this response.
        std::string handshake = host->open_packet(*session, true);
        if (host->callbacks.on_open) host->callbacks.on_open(session);
        co_return co_await answer(conn, *host, 200, std::move(handshake));
    }
    if (session->transport != Transport::Polling) co_return co_await refuse(conn, *host, 3);
    if (req.method() == http::verb::get) co_return co_await handle_poll(host, conn, session);
    if (req.method() == http::verb::post) co_return co_await handle_post(host, conn, session);
    co_return co_await refuse(conn, *host, 2);
}

}  // namespace

// The host is shared because sessions point back to it while its map holds them. Closing a session
// erases its entry, which breaks that cycle.
Engine::Engine(Options options, Callbacks callbacks) : host_(std::make_shared<Session::Host>()) {
    host_->options = std::move(options);
    host_->callbacks = std::move(callbacks);
}

// The callbacks go first, so that closing the sessions calls nobody back; the tasks still running
// are cancelled after that.
Engine::~Engine() {
    host_->callbacks = {};
    close_all("server shutting down");
    host_->tasks.emit(asio::cancellation_type::terminal);
}

const Options& Engine::options() const noexcept { return host_->options; }

aio::Task<void> Engine::handle(std::shared_ptr<web::RawConnection> conn) { return dispatch(host_, std::move(conn)); }

void Engine::close_all(const std::string& reason) {
    // A snapshot: closing erases from the map, and callbacks may close others.
    std::vector<SessionPtr> open;
    for (const auto& [sid, session] : host_->sessions) open.push_back(session);
    // A session that a callback has already closed returns at once from `close`; one opened
    // meanwhile is not in the snapshot and stays open.
    for (const auto& session : open) session->close(reason);
}

// Counts a session lingering after a polling client's close until its grace period ends.
size_t Engine::size() const noexcept { return host_->sessions.size(); }

}  // namespace runtime::socketio::engine
