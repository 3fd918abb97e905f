// Socket.IO and Engine.IO packet decoding: polling payloads, WebSocket text frames and the
// Socket.IO packet inside a message. Decoded packets are encoded again, as an echo would.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/socketio/engine_packet.hpp"
#include "runtime/socketio/packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    namespace engine = runtime::socketio::engine;
    namespace sio = runtime::socketio;
    if (auto packets = engine::decode_payload(input)) {
        std::deque<engine::Packet> queue(packets->begin(), packets->end());
        (void)engine::encode_payload(queue);
    }
    if (auto packet = sio::decode_packet(input)) {
        const runtime::Value* body = packet->data ? &*packet->data : nullptr;
        (void)sio::encode_packet(packet->kind, packet->nsp, body, packet->id, packet->attachments);
    }
    return 0;
}
