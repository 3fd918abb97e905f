#pragma once
// A Socket.IO v5 server over Engine.IO v4, attached to a runtime::web::Application.
//
// Loop-thread only: every method, every handler and every ack callback runs on runtime::aio's
// loop. Handlers are coroutines started as tasks on the loop, in the order their packets arrive;
// a handler that suspends does not hold up later packets of its session. No timer or queue
// outlives the session it belongs to; its handler tasks are cancelled when it ends unless
// `Options::end_handler_tasks_on_disconnect` is off.
//
// Ids: `sid` in this interface is the Socket.IO socket id, one per (client connection,
// namespace), the id the browser sees as `socket.id`. It is unique across namespaces.
//
// Sending never suspends: `emit` and `disconnect` queue packets and return. Each session has a
// bounded outbound queue (`Options::max_queued_bytes`); a client that stops reading until its
// queue overflows is disconnected (reason "transport error") rather than growing memory.
//
// Binary data: `runtime::Value` has no byte type. Binary arguments travel as the placeholder map
// {"_placeholder":true,"num":N} inside the JSON arguments, with the bytes in
// `Payload::attachments[N]`; `Payload::add_binary` builds one.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/aio/aio.hpp"
#include "runtime/value/value.hpp"

namespace runtime::web {
class Application;
}

namespace runtime::socketio {

struct Options {
    std::string path = "/socket.io/";                  // mount point, with the trailing slash
    std::chrono::milliseconds ping_interval{25'000};
    std::chrono::milliseconds ping_timeout{20'000};
    std::chrono::milliseconds connect_timeout{45'000};  // handshake to the first namespace CONNECT
    uint64_t max_payload = 1'000'000;                   // bytes per POST body or WebSocket message
    std::string cors_allowed_origins = "*";             // Access-Control-Allow-Origin of polling answers
    bool logging = false;                               // log session events under "runtime.socketio"
    size_t max_queued_bytes = 64 * 1024 * 1024;         // per-session outbound queue bound
    // On: a socket's connect and event handler tasks get a cancellation when it disconnects, so
    // no work goes on for a client that has gone. Off: they run to their own end, and what they
    // emit to the departed socket goes nowhere (`emit` returns 0).
    bool end_handler_tasks_on_disconnect = true;
    // Which browser pages may open sessions: called with a request's Origin header and its Host
    // header, for every request that carries an Origin (non-browser clients send none). A refused
    // request is answered 403 {"code":4,"message":"Forbidden"} (a WebSocket upgrade is refused
    // before the handshake). Null: every origin.
    std::function<bool(std::string_view origin, std::string_view host)> allow_origin;
};

// Event arguments (or ack values) with their binary attachments.
struct Payload {
    List args;                             // JSON values; binary ones as placeholders
    std::vector<std::string> attachments;  // raw bytes, indexed by the placeholders' "num"

    Payload() = default;
    Payload(List values) : args(std::move(values)) {}
    // Appends `bytes` as an attachment and returns the placeholder that refers to it.
    Value add_binary(std::string bytes);
    // The bytes a placeholder value refers to, or null when `v` is not a valid placeholder.
    const std::string* binary(const Value& v) const;
};

// Replies to an event that asked for an acknowledgement. Empty when the client asked for none.
// Calling it more than once, or after the session has gone, does nothing.
using Ack = std::function<void(Payload)>;

// Accepts the connection when it returns no value; otherwise the value is sent as the
// CONNECT_ERROR data (use `connect_error("why")` for the usual {"message": "why"}). Packets
// the handler emits to `sid` are sent after the CONNECT reply, and dropped on refusal.
using ConnectHandler = std::function<aio::Task<std::optional<Value>>(std::string sid, Value auth)>;
// Runs once per connected socket, whatever ended it; `reason` is one of "client namespace
// disconnect", "server namespace disconnect", "transport close", "transport error",
// "ping timeout", "parse error", "server shutting down".
using DisconnectHandler = std::function<aio::Task<void>(std::string sid, std::string reason)>;
using EventHandler = std::function<aio::Task<void>(std::string sid, Payload args, Ack ack)>;

Value connect_error(std::string message);

class Server {
public:
    explicit Server(Options options = {});
    ~Server();  // closes every session without running handlers
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    const Options& options() const noexcept;

    // Mounts the server on `app` at `options().path` as a raw handler, so it takes its
    // connections before any route. Also raises the application's raw body limit to
    // `max_payload` and closes every session (reason "server shutting down") in a clean-up hook.
    // Call once, before `app.serve`; the server must outlive the serving.
    void attach(web::Application& app);

    // Registers namespace `nsp` ("/" or "/name"); CONNECT to a namespace never registered is
    // refused with "Invalid namespace". Handlers may be set in any order, before or while serving.
    void add_namespace(std::string nsp);
    void on_connect(std::string nsp, ConnectHandler handler);
    void on_disconnect(std::string nsp, DisconnectHandler handler);
    void on(std::string nsp, std::string event, EventHandler handler);

    // Queues `event` with `args` to the socket `to` of namespace `nsp`, or to every socket of
    // `nsp` when `to` is empty (a broadcast; each socket gets the packets in emit order).
    // Returns the number of sockets it was queued for.
    size_t emit(std::string_view event, Payload args, std::string_view nsp = "/", std::string_view to = {});
    size_t emit(std::string_view event, Value data, std::string_view nsp = "/", std::string_view to = {});

    // Disconnects socket `sid` from `nsp` (empty: from whichever namespace it is on; ids are
    // unique across namespaces): the client is told (it sees "io server disconnect") and the
    // disconnect handler runs with "server namespace disconnect". False when unknown.
    bool disconnect(std::string_view sid, std::string_view nsp = {});
    // Sockets connected to `nsp`, in connection order.
    std::vector<std::string> sockets(std::string_view nsp = "/") const;
    bool connected(std::string_view sid, std::string_view nsp = "/") const;

    // Ends every session now (reason "server shutting down"), running disconnect handlers.
    void close();

    struct State;  // internal to runtime::socketio

private:
    std::shared_ptr<State> state_;
};

}  // namespace runtime::socketio
