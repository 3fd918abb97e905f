// The Socket.IO side of a connection: packets in, namespace sockets, handlers, acks.
#include "runtime/logging/logging.hpp"
#include "runtime/socketio/server_state.hpp"

namespace runtime::socketio {

namespace {

// Handler tasks end by a cancellation when their socket goes, possibly while they run (a handler
// that disconnects its own socket). Asio would raise a pending cancellation once more after the
// handler has returned, where nothing catches it; the handler's own awaits still fail with
// operation_aborted, so turning that late check off loses nothing.
aio::Task<void> guarded(aio::Task<void> task) {
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    co_await std::move(task);
}

// Runs the connect handler, then answers through `accept` or `refuse`. A handler that throws
// counts as a refusal with "Internal server error".
aio::Task<void> run_connect(std::weak_ptr<Server::State> weak, SocketPtr socket, Value auth) {
    co_await boost::asio::this_coro::throw_if_cancelled(false);  // see `guarded`
    std::optional<Value> refusal;
    {
        auto state = weak.lock();
        if (!state) co_return;
        auto& handler = state->namespaces.at(socket->nsp).on_connect;
        auto task = handler(socket->sid, std::move(auth));
        // Let go before the await: a handler that suspends for long must not keep the server state
        // alive.
        state.reset();
        try {
            refusal = co_await std::move(task);
        } catch (...) {
            // A cancellation must leave the task as one; without this line it would be logged as a
            // failure and answered as a refusal.
            aio::rethrow_if_cancelled();
            logging::get_logger("runtime.socketio").error("connect handler failed", std::current_exception());
            refusal = connect_error("Internal server error");
        }
    }
    // Looked up afresh, since the server or the socket may have gone during the await. A gone
    // socket has already left the maps, so nothing is answered.
    auto state = weak.lock();
    if (!state || socket->gone) co_return;
    if (refusal) state->refuse(socket, *refusal);
    else state->accept(socket);
}

}  // namespace

// Collects a packet from a text message and the binary messages after it, then hands it to
// `dispatch`. With 2 attachments announced, the text sets `pending`, the first binary message
// leaves 1 part and returns, and the second completes the packet. `session->user` must already
// hold the Client.
void Server::State::on_message(const engine::SessionPtr& session, engine::Packet message) {
    auto& client = *std::static_pointer_cast<Client>(session->user);
    if (message.binary) {
        if (!client.pending) return session->close("parse error");
        client.part_bytes += message.data.size();
        // The whole packet, attachments included, is bounded like one message.
        if (client.part_bytes > options.max_payload) return session->close("transport error");
        client.parts.push_back(std::move(message.data));
        if (client.parts.size() < client.pending->attachments) return;
        // `pending` has to be emptied here, or the next text message would close the session with
        // "parse error".
        SioPacket packet = std::move(*client.pending);
        client.pending.reset();
        client.part_bytes = 0;
        return dispatch(session, client, std::move(packet), std::move(client.parts));
    }
    if (client.pending) return session->close("parse error");  // text before the last attachment
    auto packet = decode_packet(message.data);
    if (!packet) return session->close("parse error");
    if (packet->attachments) {
        client.pending = std::move(*packet);
        client.parts.clear();
        client.part_bytes = 0;
        return;
    }
    dispatch(session, client, std::move(*packet), {});
}

void Server::State::dispatch(const engine::SessionPtr& session, Client& client, SioPacket packet,
                             std::vector<std::string> attachments) {
    auto existing = client.sockets.find(packet.nsp);
    // An owning copy: `remove` erases the map entry, and the socket must outlive that call.
    SocketPtr socket = existing == client.sockets.end() ? nullptr : existing->second;
    switch (packet.kind) {
        case PacketKind::Connect: {
            auto ns = namespaces.find(packet.nsp);
            if (ns == namespaces.end()) {
                Value error = connect_error("Invalid namespace");
                session->send(engine::Packet{engine::PacketType::Message, false,
                                             encode_packet(PacketKind::ConnectError, packet.nsp, &error)});
                return;
            }
            if (socket) return;  // already joined (or joining): nothing new to say
            // Only a namespace that exists counts: a client asking for unknown ones forever
            // still meets the connect timeout.
            session->clear_connect_deadline();
            socket = std::make_shared<Socket>();
            socket->sid = engine::new_id();
            socket->nsp = packet.nsp;
            socket->session = session;
            socket->order = next_order++;
            // Entered in both maps before the connect handler starts, so lookups by `sid` find it
            // and a repeated CONNECT is ignored. `remove` takes it out of both.
            client.sockets.emplace(socket->nsp, socket);
            ns->second.sockets.emplace(socket->sid, socket);
            if (!ns->second.on_connect) return accept(socket);
            Value auth = packet.data ? std::move(*packet.data) : Value::new_map();
            socket->tasks.spawn("socketio.connect", run_connect(weak_from_this(), socket, std::move(auth)));
            return;
        }
        case PacketKind::Disconnect:
            if (socket) remove(socket, "client namespace disconnect", false);
            return;
        case PacketKind::Event:
        case PacketKind::BinaryEvent: {
            // Events that arrive while the connect handler still runs are dropped too, not held.
            if (!socket || !socket->connected) return;  // not joined: nobody to tell
            auto& ns = namespaces.at(socket->nsp);
            // `data` must be a list led by the event name: ["chat","hi",5] picks the handler of
            // "chat" and passes it ["hi",5].
            List& args = packet.data->as_list();
            auto handler = ns.events.find(args[0].as_text());
            if (handler == ns.events.end()) return;
            Payload payload(List(args.begin() + 1, args.end()));
            payload.attachments = std::move(attachments);
            Ack ack = packet.id ? make_ack(socket, *packet.id) : Ack{};
            // Called in place: the stored handler object, not a copy, must outlive its coroutine.
            socket->tasks.spawn("socketio.event",
                                guarded(handler->second(socket->sid, std::move(payload), std::move(ack))));
            return;
        }
        case PacketKind::Ack:
        case PacketKind::BinaryAck:
        case PacketKind::ConnectError:
            return;  // the server never asks clients for acknowledgements
    }
}

// Sends the CONNECT reply, then the held packets in the order they were queued. The reply must
// come first, for the client learns its `sid` from it.
void Server::State::accept(const SocketPtr& socket) {
    auto session = socket->session.lock();
    if (!session || socket->gone) return;
    socket->connected = true;
    Value data = Value::new_map();
    data["sid"] = socket->sid;
    session->send(engine::Packet{engine::PacketType::Message, false,
                                 encode_packet(PacketKind::Connect, socket->nsp, &data)});
    for (auto& packet : socket->held) session->send(std::move(packet));
    socket->held.clear();
}

// Answers with CONNECT_ERROR, then removes the socket. As it was never `connected`, `remove` drops
// what it held and runs no disconnect handler, so the reason given here reaches nobody.
void Server::State::refuse(const SocketPtr& socket, const Value& data) {
    auto session = socket->session.lock();
    if (session) {
        session->send(engine::Packet{engine::PacketType::Message, false,
                                     encode_packet(PacketKind::ConnectError, socket->nsp, &data)});
    }
    remove(socket, "server namespace disconnect", false);
}

// A gone socket swallows the packet, a connecting one holds it for `accept`, and a connected one
// passes it to its session. Attachments directly follow their text either way, as the receiver
// pairs them by order.
void Server::State::send(Socket& socket, std::string text, const std::vector<std::string>& attachments) {
    if (socket.gone) return;
    if (!socket.connected) {
        socket.held.push_back(engine::Packet{engine::PacketType::Message, false, std::move(text)});
        for (const auto& bytes : attachments) socket.held.push_back(engine::Packet{engine::PacketType::Message, true, bytes});
        return;
    }
    auto session = socket.session.lock();
    if (!session) return;
    if (!session->send(engine::Packet{engine::PacketType::Message, false, std::move(text)})) return;
    for (const auto& bytes : attachments) {
        if (!session->send(engine::Packet{engine::PacketType::Message, true, bytes})) return;
    }
}

// A second call does nothing: `gone` is set before any other step, so a call nested in this one
// returns at once as well.
void Server::State::remove(const SocketPtr& socket, const std::string& reason, bool tell_client) {
    if (socket->gone) return;
    socket->gone = true;
    // Saved before the flag is cleared, as it decides below whether the client is told and the
    // disconnect handler runs. A socket that goes while connecting gets neither.
    bool was_connected = socket->connected;
    socket->connected = false;
    socket->held.clear();
    auto ns = namespaces.find(socket->nsp);
    if (ns != namespaces.end()) ns->second.sockets.erase(socket->sid);
    if (auto session = socket->session.lock()) {
        if (session->user) {
            auto& client = *std::static_pointer_cast<Client>(session->user);
            if (auto it = client.sockets.find(socket->nsp); it != client.sockets.end() && it->second == socket) {
                client.sockets.erase(it);
            }
        }
        if (tell_client && was_connected) {
            session->send(engine::Packet{engine::PacketType::Message, false,
                                         encode_packet(PacketKind::Disconnect, socket->nsp)});
        }
    }
    if (options.end_handler_tasks_on_disconnect) socket->tasks.emit(boost::asio::cancellation_type::terminal);
    if (was_connected && ns != namespaces.end() && ns->second.on_disconnect) {
        // Spawned in the server's group, not the socket's, whose tasks may just have been
        // cancelled, so the handler can still run after the socket has gone.
        tasks.spawn("socketio.disconnect", ns->second.on_disconnect(socket->sid, reason));
    }
}

// Removes each socket of the ended session with the same `reason`, without a DISCONNECT packet,
// since the connection itself is over. A half-collected packet is dropped.
void Server::State::on_close(const engine::SessionPtr& session, const std::string& reason) {
    if (!session->user) return;
    auto& client = *std::static_pointer_cast<Client>(session->user);
    // A snapshot: `remove` erases from the map.
    std::vector<SocketPtr> sockets;
    for (const auto& [nsp, socket] : client.sockets) sockets.push_back(socket);
    for (const auto& socket : sockets) remove(socket, reason, false);
    client.pending.reset();
    client.parts.clear();
}

// Builds the function that answers event `id`. It holds state and socket weakly, so a handler that
// keeps it prolongs neither.
Ack Server::State::make_ack(const SocketPtr& socket, uint64_t id) {
    // Shared because a std::function can be copied: with a plain bool, each copy could answer
    // once.
    auto done = std::make_shared<bool>(false);
    return [weak_state = weak_from_this(), weak = std::weak_ptr<Socket>(socket), id, done](Payload payload) {
        if (*done) return;
        *done = true;
        auto state = weak_state.lock();
        auto socket = weak.lock();
        if (!state || !socket || socket->gone) return;
        Value args(std::move(payload.args));
        state->send(*socket, encode_packet(PacketKind::Ack, socket->nsp, &args, id, payload.attachments.size()),
                    payload.attachments);
    };
}

}  // namespace runtime::socketio
