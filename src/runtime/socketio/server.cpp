// The Socket.IO server object: namespaces and handlers, emit, disconnect, mounting.
#include "runtime/socketio/server.hpp"

#include <algorithm>

#include "runtime/socketio/server_state.hpp"
#include "runtime/web/application.hpp"

namespace runtime::socketio {

namespace {

// Implements the public Server calls on top of a shared State, which holds the options, the
// engine, the namespaces and the running tasks. The constructor wires engine callbacks so that
// incoming messages and closes reach the State; emit goes the other way, encoding an event once
// and passing the text to the State for each target. attach ties the engine to a web application
// through weak references, so requests and clean-up hooks that come after the State is gone simply
// finish.
aio::Task<void> gone() { co_return; }

// The locked pointer keeps the State alive across the wait, even if the Server is destroyed
// meanwhile.
aio::Task<void> shut_down(std::weak_ptr<Server::State> weak) {
    auto state = weak.lock();
    if (!state) co_return;
    state->engine->close_all("server shutting down");
    // Disconnect handlers get a moment: serving ends with the clean-up hooks, and the loop with it.
    co_await state->tasks.join(std::chrono::seconds(2));
}

}  // namespace

Value Payload::add_binary(std::string bytes) {
    Value placeholder = Value::new_map();
    placeholder["_placeholder"] = true;
    // Must be read before the push_back: the size now is the index the new bytes will get, 0 for
    // the first.
    placeholder["num"] = static_cast<long long>(attachments.size());
    attachments.push_back(std::move(bytes));
    return placeholder;
}

// The reverse of add_binary: null unless `v` is a placeholder with a number in range. The pointer
// leads into `attachments`, so a later add_binary may invalidate it.
const std::string* Payload::binary(const Value& v) const {
    const Value* flag = v.find("_placeholder");
    const Value* num = v.find("num");
    if (!flag || !num || !flag->is_bool() || !flag->as_bool() || !num->is_int()) return nullptr;
    int64_t n = num->as_int();
    // With two attachments, 0 and 1 are found, while 2 and -1 give null.
    if (n < 0 || static_cast<uint64_t>(n) >= attachments.size()) return nullptr;
    return &attachments[static_cast<size_t>(n)];
}

Value connect_error(std::string message) {
    Value data = Value::new_map();
    data["message"] = std::move(message);
    return data;
}

Server::Server(Options options) : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
    engine::Options engine_options;
    engine_options.ping_interval = state_->options.ping_interval;
    engine_options.ping_timeout = state_->options.ping_timeout;
    engine_options.connect_timeout = state_->options.connect_timeout;
    engine_options.max_payload = state_->options.max_payload;
    engine_options.cors_allowed_origins = state_->options.cors_allowed_origins;
    engine_options.logging = state_->options.logging;
    engine_options.max_queued_bytes = state_->options.max_queued_bytes;
    engine_options.allow_origin = state_->options.allow_origin;
    State* state = state_.get();  // the engine belongs to the state and dies with it
    engine::Callbacks callbacks;
    // Gives each session its own Client. For a fresh WebSocket, handle_websocket calls this before
    // its read loop starts, so the Client is there ahead of the first message.
    callbacks.on_open = [](const engine::SessionPtr& session) { session->user = std::make_shared<Client>(); };
    // A raw pointer on purpose: a shared one held in the engine's callbacks would make State and
    // engine keep each other alive.
    callbacks.on_message = [state](const engine::SessionPtr& session, engine::Packet message) {
        state->on_message(session, std::move(message));
    };
    callbacks.on_close = [state](const engine::SessionPtr& session, const std::string& reason) {
        state->on_close(session, reason);
    };
    state_->engine = std::make_unique<engine::Engine>(std::move(engine_options), std::move(callbacks));
}

// The cleaning is done here and not left to the State's destructor, because a shut_down still
// waiting can hold the State longer than this object lives. Sockets have task groups of their own,
// so each is cancelled besides the State's.
Server::~Server() {
    // Handlers belong to this object: stop every task that could still call one.
    state_->engine.reset();
    for (auto& [name, ns] : state_->namespaces) {
        for (auto& [sid, socket] : ns.sockets) socket->tasks.emit(boost::asio::cancellation_type::terminal);
    }
    state_->tasks.emit(boost::asio::cancellation_type::terminal);
}

const Options& Server::options() const noexcept { return state_->options; }

void Server::attach(web::Application& app) {
    auto& limits = app.limits();
    // Raises the limit where needed but does not lower it: with max_payload 1000, a limit of 500
    // becomes 1000 and one of 2000 stays.
    limits.raw_body_limit = std::max<uint64_t>(limits.raw_body_limit, state_->options.max_payload);
    std::weak_ptr<State> weak = state_;
    app.add_raw_handler(state_->options.path, [weak](std::shared_ptr<web::RawConnection> conn) {
        auto state = weak.lock();
        // Both branches need the same task type, hence gone(), which completes at once.
        return state ? state->engine->handle(std::move(conn)) : gone();
    });
    app.on_cleanup([weak] { return shut_down(weak); });
}

// An existing namespace keeps its handlers and sockets.
void Server::add_namespace(std::string nsp) { state_->namespaces.try_emplace(std::move(nsp)); }

void Server::on_connect(std::string nsp, ConnectHandler handler) {
    // The lookup creates a missing namespace, so registering a handler is enough without
    // add_namespace. A second call replaces the earlier handler; the two functions below work
    // alike.
    state_->namespaces[std::move(nsp)].on_connect = std::move(handler);
}

void Server::on_disconnect(std::string nsp, DisconnectHandler handler) {
    state_->namespaces[std::move(nsp)].on_disconnect = std::move(handler);
}

void Server::on(std::string nsp, std::string event, EventHandler handler) {
    state_->namespaces[std::move(nsp)].events[std::move(event)] = std::move(handler);
}

// Returns how many sockets the event was handed to, not how many received it; an unknown namespace
// or `to` gives 0.
size_t Server::emit(std::string_view event, Payload args, std::string_view nsp, std::string_view to) {
    auto ns = state_->namespaces.find(nsp);
    if (ns == state_->namespaces.end()) return 0;
    List items;
    items.reserve(args.args.size() + 1);
    // The name goes first, as decoders expect: event "hi" with argument 1 on "/" is sent as
    // `2["hi",1]`.
    items.emplace_back(std::string(event));
    for (auto& arg : args.args) items.push_back(std::move(arg));
    Value data(std::move(items));
    std::string text = encode_packet(PacketKind::Event, nsp, &data, std::nullopt, args.attachments.size());
    if (!to.empty()) {
        // `to` is a socket's sid. Unlike the broadcast below, this path does not test `connected`.
        auto it = ns->second.sockets.find(to);
        if (it == ns->second.sockets.end()) return 0;
        state_->send(*it->second, std::move(text), args.attachments);
        return 1;
    }
    // A snapshot: a send that overflows a queue closes that session, which leaves the namespace.
    std::vector<SocketPtr> targets;
    for (const auto& [sid, socket] : ns->second.sockets) {
        if (socket->connected) targets.push_back(socket);
    }
    // The same text is reused for every target, so the JSON is built once however many there are.
    for (const auto& socket : targets) state_->send(*socket, text, args.attachments);
    return targets.size();
}

size_t Server::emit(std::string_view event, Value data, std::string_view nsp, std::string_view to) {
    // The value stays one argument even when it is a list: [1,2] is sent as `["name",[1,2]]`.
    return emit(event, Payload(List{std::move(data)}), nsp, to);
}

bool Server::disconnect(std::string_view sid, std::string_view nsp) {
    for (auto& [name, ns] : state_->namespaces) {
        // An empty `nsp` searches every namespace; the first one holding the sid ends the search.
        if (!nsp.empty() && name != nsp) continue;
        auto it = ns.sockets.find(sid);
        if (it == ns.sockets.end()) continue;
        // A copy, so the socket outlives its table entry if remove erases it. The iterators are
        // not used after that call.
        SocketPtr socket = it->second;
        state_->remove(socket, "server namespace disconnect", true);
        return true;
    }
    return false;
}

std::vector<std::string> Server::sockets(std::string_view nsp) const {
    std::vector<SocketPtr> connected;
    if (auto ns = state_->namespaces.find(nsp); ns != state_->namespaces.end()) {
        for (const auto& [sid, socket] : ns->second.sockets) {
            if (socket->connected) connected.push_back(socket);
        }
    }
    // Puts the sids in ascending `order` instead of the table's own sequence.
    std::sort(connected.begin(), connected.end(), [](const auto& a, const auto& b) { return a->order < b->order; });
    std::vector<std::string> sids;
    for (const auto& socket : connected) sids.push_back(socket->sid);
    return sids;
}

bool Server::connected(std::string_view sid, std::string_view nsp) const {
    auto ns = state_->namespaces.find(nsp);
    if (ns == state_->namespaces.end()) return false;
    auto it = ns->second.sockets.find(sid);
    // The end test guards the dereference. A socket that is in the table but not yet marked
    // connected counts as false.
    return it != ns->second.sockets.end() && it->second->connected;
}

// Closes with the same reason as shut_down, but returns without waiting for the tasks to end.
void Server::close() { state_->engine->close_all("server shutting down"); }

}  // namespace runtime::socketio
