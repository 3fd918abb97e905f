// Engine.IO packet codec and identifiers.
#include "runtime/socketio/engine_packet.hpp"

#include <sys/random.h>

#include <array>
#include <cstdint>

namespace runtime::socketio::engine {

namespace {

// Turns Engine.IO packets into text and back, one at a time for WebSocket messages or joined in
// one body for polling, and makes random ids. decode_payload cuts a body at the separator and
// hands each piece to base64_decode or decode_text; encode_payload does the reverse. The functions
// share no state, and the decoders report bad input as nullopt, which fails the whole body.
constexpr char kSeparator = '\x1e';
constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for '=' as well, so base64_decode has to deal with padding before it calls this.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::optional<Packet> decode_text(std::string_view text) {
    if (text.empty() || text[0] < '0' || text[0] > '6') return std::nullopt;
    // The range check above admits exactly the enumerators '0' to '6', which keeps the cast valid.
    // A lone "4" is a message with empty data.
    return Packet{static_cast<PacketType>(text[0]), false, std::string(text.substr(1))};
}

std::optional<std::vector<Packet>> decode_payload(std::string_view body) {
    std::vector<Packet> packets;
    for (;;) {
        size_t end = body.find(kSeparator);
        // Without a separator `end` is npos and the item is the whole rest. A trailing separator,
        // as in "4a\x1e", leaves an empty last item, which decode_text refuses.
        std::string_view item = body.substr(0, end);
        if (!item.empty() && item[0] == 'b') {
            auto bytes = base64_decode(item.substr(1));
            if (!bytes) return std::nullopt;
            packets.push_back(Packet{PacketType::Message, true, std::move(*bytes)});
        } else {
            auto packet = decode_text(item);
            if (!packet) return std::nullopt;
            packets.push_back(std::move(*packet));
        }
        if (end == std::string_view::npos) break;
        body.remove_prefix(end + 1);
    }
    return packets;
}

// Does not look at `binary`: callers must branch on it first, as write_packet does.
std::string encode_text(const Packet& packet) {
    std::string out;
    out.reserve(packet.data.size() + 1);
    out += static_cast<char>(packet.type);
    out += packet.data;
    return out;
}

std::string encode_payload(const std::deque<Packet>& packets) {
    std::string out;
    for (const auto& packet : packets) {
        // Each packet adds at least its type character, so `out` is empty only before the first
        // one and separators fall strictly between packets.
        if (!out.empty()) out += kSeparator;
        if (packet.binary) {
            out += 'b';
            out += base64_encode(packet.data);
        } else {
            out += static_cast<char>(packet.type);
            out += packet.data;
        }
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts stop a signed char of 0x80 or above from spreading its sign over the higher
        // bits. "Man" becomes 0x4D616E, cut into 19, 22, 5, 46: "TWFu".
        uint32_t n = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                     static_cast<uint8_t>(bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) out += kBase64[(n >> shift) & 63];
    }
    size_t rest = bytes.size() - i;
    // One byte left gives two characters and "==" ("M" becomes "TQ=="); two give three and "=".
    if (rest) {
        uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
        if (rest == 2) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        out += kBase64[(n >> 18) & 63];
        out += kBase64[(n >> 12) & 63];
        out += rest == 2 ? kBase64[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    // Empty text passes and decodes to an empty string, so a polling item of just "b" is an empty
    // binary message.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int pad = 0;
        uint32_t n = 0;
        for (size_t j = 0; j < 4; ++j) {
            char c = text[i + j];
            int v;
            // Padding counts only in the last two places of the final group; an '=' elsewhere is
            // refused below.
            if (c == '=' && last && j >= 2) {
                v = 0;
                ++pad;
            } else {
                if (pad) return std::nullopt;  // data after padding
                v = base64_value(c);
                if (v < 0) return std::nullopt;
            }
            n = n << 6 | static_cast<uint32_t>(v);
        }
        out += static_cast<char>(n >> 16 & 0xFF);
        if (pad < 2) out += static_cast<char>(n >> 8 & 0xFF);
        if (pad < 1) out += static_cast<char>(n & 0xFF);
    }
    return out;
}

std::string new_id() {
    // Ids name sessions to anyone who can reach the port: drawn from the kernel's generator, so
    // one client cannot guess another's id and post into or poll its session.
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // 15 bytes are 120 bits, which make exactly 20 characters of 6 bits with nothing to pad.
    std::array<uint8_t, 15> bytes{};
    size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        // A short read keeps what it got and asks for the rest; a failed call adds nothing and is
        // tried again.
        if (n > 0) got += static_cast<size_t>(n);
    }
    std::string id;
    id.reserve(20);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t n = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) id += kAlphabet[(n >> shift) & 63];
    }
    return id;
}

}  // namespace runtime::socketio::engine
