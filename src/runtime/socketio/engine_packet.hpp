#pragma once
// Engine.IO v4 packets and their two encodings: one packet per WebSocket message, and the
// long-polling payload (packets joined by "\x1e", binary messages as "b" + base64).
//
// Decoders return nothing for input that does not parse; the caller closes the session.
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runtime::socketio::engine {

enum class PacketType : char {
    Open = '0',
    Close = '1',
    Ping = '2',
    Pong = '3',
    Message = '4',
    Upgrade = '5',
    Noop = '6',
};

struct Packet {
    PacketType type = PacketType::Message;
    bool binary = false;  // only messages are binary; `data` then holds raw bytes
    std::string data;
};

// A text WebSocket message or one polling payload item: the type digit and the data.
std::optional<Packet> decode_text(std::string_view text);
// A polling POST body. An empty body, an empty item or any bad item fails the whole payload.
std::optional<std::vector<Packet>> decode_payload(std::string_view body);
// The text form of a non-binary packet ("4hello").
std::string encode_text(const Packet& packet);
// A polling GET answer: every packet in order, binary ones as "b<base64>".
std::string encode_payload(const std::deque<Packet>& packets);

std::string base64_encode(std::string_view bytes);
// Standard alphabet with padding; nothing for anything else.
std::optional<std::string> base64_decode(std::string_view text);

// A fresh random identifier (URL-safe, 20 characters) for sessions and sockets.
std::string new_id();

}  // namespace runtime::socketio::engine
