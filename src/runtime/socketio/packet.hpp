#pragma once
// Socket.IO v5 packets: `<type>[<attachments>-][<namespace>,][<ack id>][<JSON>]`.
//
// `decode_packet` checks the shape a client may send (CONNECT data an object, EVENT data a
// non-empty array starting with the event name, ACK data an array with an id) and returns
// nothing for anything else, including a CONNECT_ERROR (only servers send those).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/value/value.hpp"

namespace runtime::socketio {

enum class PacketKind : char {
    Connect = '0',
    Disconnect = '1',
    Event = '2',
    Ack = '3',
    ConnectError = '4',
    BinaryEvent = '5',
    BinaryAck = '6',
};

struct SioPacket {
    PacketKind kind = PacketKind::Event;
    std::string nsp = "/";
    std::optional<uint64_t> id;
    size_t attachments = 0;
    std::optional<Value> data;
};

// Attachment counts above this are refused: each one is held until the packet completes.
inline constexpr size_t kMaxAttachments = 1000;

std::optional<SioPacket> decode_packet(std::string_view text);
// Compact JSON, keys in order; the namespace is left out for "/". EVENT and ACK become their
// binary kinds when `attachments` is not zero.
std::string encode_packet(PacketKind kind, std::string_view nsp, const Value* data = nullptr,
                          std::optional<uint64_t> id = std::nullopt, size_t attachments = 0);

}  // namespace runtime::socketio
