// Outbound flow of the Socket.IO server: how much waits for a socket, and big payloads, which
// are encoded only for a socket that can take them and then off the loop.
#include "runtime/socketio/server_state.hpp"

namespace runtime::socketio {

namespace {

SocketPtr find_socket(Server::State& state, std::string_view sid, std::string_view nsp) {
    auto ns = state.namespaces.find(nsp);
    if (ns == state.namespaces.end()) return nullptr;
    auto it = ns->second.sockets.find(sid);
    if (it == ns->second.sockets.end() || it->second->gone) return nullptr;
    return it->second;
}

// The socket's session when it can take `size` more bytes; a session it would overflow is closed
// now, as the send would have done, without the encoding.
engine::SessionPtr room_for(Server::State& state, const SocketPtr& socket, size_t size) {
    auto session = socket->session.lock();
    if (!session || session->closed()) return nullptr;
    if (session->queued_bytes + size > state.options.max_queued_bytes) {
        session->close("transport error");
        return nullptr;
    }
    return session;
}

}  // namespace

std::optional<size_t> Server::backlog(std::string_view sid, std::string_view nsp) const {
    SocketPtr socket = find_socket(*state_, sid, nsp);
    if (!socket) return std::nullopt;
    if (!socket->connected) return 0;
    auto session = socket->session.lock();
    if (!session || session->closed()) return std::nullopt;
    return session->queued_bytes;
}

aio::Task<size_t> Server::emit_heavy(std::string event, Value data, std::string nsp, std::string to, size_t size,
                                     size_t off_loop_bytes) {
    auto state = state_;  // held across the worker's encoding
    SocketPtr socket = find_socket(*state, to, nsp);
    if (!socket || !room_for(*state, socket, size)) co_return 0;
    Value packet(List{Value(std::move(event)), std::move(data)});
    std::string text;
    if (size < off_loop_bytes) {
        text = encode_packet(PacketKind::Event, nsp, &packet);
    } else {
        auto encode = [packet = std::move(packet), nsp] { return encode_packet(PacketKind::Event, nsp, &packet); };
        text = co_await aio::offload(std::move(encode));
        // The socket may have gone, or filled up, meanwhile.
        socket = find_socket(*state, to, nsp);
        if (!socket || !room_for(*state, socket, text.size())) co_return 0;
    }
    state->send(*socket, std::move(text), {});
    co_return 1;
}

}  // namespace runtime::socketio
