#pragma once
// Internal to the Socket.IO server: namespaces, sockets and the per-connection client state.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/aio/task_group.hpp"
#include "runtime/socketio/engine.hpp"
#include "runtime/socketio/packet.hpp"
#include "runtime/socketio/server.hpp"

namespace runtime::socketio {

// One client connection joined to one namespace.
struct Socket {
    std::string sid;
    std::string nsp;
    std::weak_ptr<engine::Session> session;
    uint64_t order = 0;       // connection order, for `Server::sockets`
    bool connected = false;   // CONNECT answered; until then packets wait in `held`
    bool gone = false;
    std::vector<engine::Packet> held;
    aio::TaskGroup tasks{aio::loop().get_executor()};  // its connect and event handlers
};
using SocketPtr = std::shared_ptr<Socket>;

// Socket.IO state of one Engine.IO session.
struct Client {
    std::map<std::string, SocketPtr, std::less<>> sockets;  // by namespace
    std::optional<SioPacket> pending;  // a binary packet still collecting its attachments
    std::vector<std::string> parts;
    size_t part_bytes = 0;
};

struct Namespace {
    ConnectHandler on_connect;
    DisconnectHandler on_disconnect;
    std::map<std::string, EventHandler, std::less<>> events;
    std::map<std::string, SocketPtr, std::less<>> sockets;  // by sid, connecting ones included
};

struct Server::State : std::enable_shared_from_this<Server::State> {
    Options options;
    std::unique_ptr<engine::Engine> engine;
    std::map<std::string, Namespace, std::less<>> namespaces;
    aio::TaskGroup tasks{aio::loop().get_executor()};  // disconnect handlers
    uint64_t next_order = 0;

    void on_message(const engine::SessionPtr& session, engine::Packet message);
    void on_close(const engine::SessionPtr& session, const std::string& reason);
    void dispatch(const engine::SessionPtr& session, Client& client, SioPacket packet,
                  std::vector<std::string> attachments);
    // CONNECT answered: the reply, then whatever was emitted to the socket meanwhile.
    void accept(const SocketPtr& socket);
    void refuse(const SocketPtr& socket, const Value& data);
    // Queues an encoded packet and its attachments (held while the socket is connecting).
    void send(Socket& socket, std::string text, const std::vector<std::string>& attachments);
    // Leaves the namespace, stops the socket's handlers and runs the disconnect handler.
    void remove(const SocketPtr& socket, const std::string& reason, bool tell_client);
    Ack make_ack(const SocketPtr& socket, uint64_t id);
};

}  // namespace runtime::socketio
