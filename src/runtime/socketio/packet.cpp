// Socket.IO packet codec.
#include "runtime/socketio/packet.hpp"

#include "runtime/error.hpp"
#include "runtime/json/json.hpp"

namespace runtime::socketio {

namespace {

// Reads and writes the text part of Socket.IO packets. decode_packet eats its view from the front,
// field by field, and valid_shape then judges whether the fields fit the packet kind.
// encode_packet writes the fields in that same order. Attachments appear here as a count alone,
// not as bytes.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A run of decimal digits of at most `max_digits`; nothing when there is none or it is longer.
std::optional<uint64_t> take_number(std::string_view& text, size_t max_digits) {
    size_t n = 0;
    while (n < text.size() && is_digit(text[n])) ++n;
    // Too long a run fails rather than being cut, and `text` stays where it was. The callers'
    // limits of 4 and 15 digits keep the sum below from overflowing.
    if (n == 0 || n > max_digits) return std::nullopt;
    uint64_t value = 0;
    for (size_t i = 0; i < n; ++i) value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    text.remove_prefix(n);
    return value;
}

bool valid_shape(const SioPacket& p) {
    switch (p.kind) {
        case PacketKind::Connect: return !p.data || p.data->is_map();
        case PacketKind::Disconnect: return !p.data;
        case PacketKind::Event:
        case PacketKind::BinaryEvent:
            // The size test must come before the look at element 0, since "2[]" parses as an empty
            // list.
            return p.data && p.data->is_list() && p.data->size() > 0 && p.data->as_list()[0].is_text();
        case PacketKind::Ack:
        case PacketKind::BinaryAck: return p.id && p.data && p.data->is_list();
        case PacketKind::ConnectError: return false;
    }
    return false;
}

}  // namespace

std::optional<SioPacket> decode_packet(std::string_view text) {
    if (text.empty() || text[0] < '0' || text[0] > '6') return std::nullopt;
    SioPacket packet;
    packet.kind = static_cast<PacketKind>(text[0]);
    text.remove_prefix(1);
    if (packet.kind == PacketKind::BinaryEvent || packet.kind == PacketKind::BinaryAck) {
        auto count = take_number(text, 4);
        // take_number has already removed the digits, so the '-' must be next: "51-[...]" has one
        // attachment. 1000 is accepted, 1001 is not.
        if (!count || *count > kMaxAttachments || text.empty() || text[0] != '-') return std::nullopt;
        packet.attachments = static_cast<size_t>(*count);
        text.remove_prefix(1);
    }
    // `2/chat,7["hi"]` gives "/chat", id 7 and the list. With no comma, as in "0/chat", the whole
    // rest is the namespace.
    if (!text.empty() && text[0] == '/') {
        size_t comma = text.find(',');
        packet.nsp = std::string(text.substr(0, comma));
        text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
    }
    // A digit here is taken as an id, not as JSON: "212" is an event with id 12 and no data, which
    // valid_shape refuses.
    if (!text.empty() && is_digit(text[0])) {
        // Clients count ids up from 0; 15 digits stay exact in a JavaScript number.
        packet.id = take_number(text, 15);
        if (!packet.id) return std::nullopt;
    }
    if (!text.empty()) {
        try {
            packet.data = json::loads(text);
        } catch (const Error&) {
            return std::nullopt;
        }
    }
    if (!valid_shape(packet)) return std::nullopt;
    return packet;
}

std::string encode_packet(PacketKind kind, std::string_view nsp, const Value* data, std::optional<uint64_t> id,
                          size_t attachments) {
    if (attachments) {
        if (kind == PacketKind::Event) kind = PacketKind::BinaryEvent;
        if (kind == PacketKind::Ack) kind = PacketKind::BinaryAck;
    }
    // An event for "/chat" with id 7 and one attachment starts "51-/chat,7".
    std::string out(1, static_cast<char>(kind));
    if (attachments) out += std::to_string(attachments) + "-";
    if (nsp != "/") {
        out += nsp;
        out += ',';
    }
    if (id) out += std::to_string(*id);
    if (data) {
        json::DumpOptions options;
        options.compact = true;
        options.ensure_ascii = false;
        out += json::dumps(*data, options);
    }
    return out;
}

}  // namespace runtime::socketio
