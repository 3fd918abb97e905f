/*
 * Checks the two layers of the Socket.IO wire format and the ids of its sessions. The engine layer
 * splits a payload into typed packets and carries bytes as base64; the packet layer above it reads
 * and writes kind, attachment count, namespace, ack id and JSON data. Bytes inside JSON are
 * replaced by numbered placeholders, which a payload object makes and later looks up. Malformed
 * input yields an empty result in both decoders, not an exception.
 */
#include <gtest/gtest.h>

#include <set>

#include "runtime/json/json.hpp"
#include "runtime/socketio/engine_packet.hpp"
#include "runtime/socketio/packet.hpp"
#include "runtime/socketio/server.hpp"

namespace engine = runtime::socketio::engine;
namespace sio = runtime::socketio;
using runtime::Value;

TEST(EngineBase64, RoundTripsAndRefusesWhatIsNotStandardPadded) {
    const std::pair<std::string, std::string> kPairs[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
        {std::string("\x01\x02\x03\x04", 4), "AQIDBA=="}, {"\xff\xfe", "//4="},
    };
    for (const auto& [bytes, text] : kPairs) {
        SCOPED_TRACE(text);
        EXPECT_EQ(engine::base64_encode(bytes), text);
        EXPECT_EQ(engine::base64_decode(text), bytes);
    }
    // The refused texts lack padding, have too much of it, go on after it, or use characters
    // outside the standard alphabet, such as the "-" and "_" of the URL-safe one.
    for (std::string_view bad : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9v!A==", "-_8=", "Zg=a"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(engine::base64_decode(bad));
    }
}

TEST(EnginePayload, DecodesPacketsAndBinaryMessages) {
    // The byte 0x1e separates packets. The literals are split after it because a hex escape takes
    // in all hex digits that follow: "\x1eb" would be read as one longer escape.
    auto packets = engine::decode_payload("4hello\x1e" "bAQIDBA==\x1e" "3\x1e" "1");
    ASSERT_TRUE(packets);
    ASSERT_EQ(packets->size(), 4u);
    EXPECT_EQ((*packets)[0].data, "hello");
    EXPECT_FALSE((*packets)[0].binary);
    EXPECT_TRUE((*packets)[1].binary);
    EXPECT_EQ((*packets)[1].data, std::string("\x01\x02\x03\x04", 4));
    EXPECT_EQ((*packets)[2].type, engine::PacketType::Pong);
    EXPECT_EQ((*packets)[3].type, engine::PacketType::Close);

    // Encoding the decoded packets must give the same text back, with the binary one again as "b"
    // and base64.
    std::deque<engine::Packet> out(packets->begin(), packets->end());
    EXPECT_EQ(engine::encode_payload(out), "4hello\x1e" "bAQIDBA==\x1e" "3\x1e" "1");
}

TEST(EnginePayload, AnyBadItemFailsTheWhole) {
    // A good packet does not save its neighbours: "4ok" is dropped along with an unknown type, bad
    // base64 or the empty item that a leading or trailing separator makes.
    for (std::string_view bad : {"", "abc", "4ok\x1e", "\x1e" "4ok", "4ok\x1e" "7", "b!!!!", "4a\x1e" "bZg"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(engine::decode_payload(bad));
    }
}

TEST(EngineIds, AreDistinctAndUrlSafe) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string id = engine::new_id();
        ASSERT_EQ(id.size(), 20u);
        ASSERT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(SocketIoPacket, DecodesTheFieldsClientsSend) {
    struct Case {
        std::string_view text;
        sio::PacketKind kind;
        std::string nsp;
        std::optional<uint64_t> id;
        size_t attachments;
        std::string data;  // compact JSON, "" for none
    };
    // The fields follow one another without names: in "3456[1]" the 3 is the kind and 456 the ack
    // id, while in "52-[" the 5 is the kind and the 2 before the dash counts attachments. A
    // namespace starts with a slash and runs to the comma or the end; without one it is "/".
    const Case kCases[] = {
        {"0", sio::PacketKind::Connect, "/", {}, 0, ""},
        {R"(0{"token":"123"})", sio::PacketKind::Connect, "/", {}, 0, R"({"token":"123"})"},
        {"0/custom,", sio::PacketKind::Connect, "/custom", {}, 0, ""},
        {"0/custom", sio::PacketKind::Connect, "/custom", {}, 0, ""},
        {"1/custom", sio::PacketKind::Disconnect, "/custom", {}, 0, ""},
        {R"(2["message",1,"2",{"3":[true]}])", sio::PacketKind::Event, "/", {}, 0, R"(["message",1,"2",{"3":[true]}])"},
        {R"(2/a,12["x"])", sio::PacketKind::Event, "/a", 12, 0, R"(["x"])"},
        {R"(3456[1])", sio::PacketKind::Ack, "/", 456, 0, "[1]"},
        {R"(52-["m",{"_placeholder":true,"num":0}])", sio::PacketKind::BinaryEvent, "/", {}, 2,
         R"(["m",{"_placeholder":true,"num":0}])"},
        {R"(61-/b,7[{"_placeholder":true,"num":0}])", sio::PacketKind::BinaryAck, "/b", 7, 1,
         R"([{"_placeholder":true,"num":0}])"},
    };
    runtime::json::DumpOptions compact;
    compact.compact = true;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        auto p = sio::decode_packet(c.text);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->kind, c.kind);
        EXPECT_EQ(p->nsp, c.nsp);
        EXPECT_EQ(p->id, c.id);
        EXPECT_EQ(p->attachments, c.attachments);
        EXPECT_EQ(p->data ? runtime::json::dumps(*p->data, compact) : "", c.data);
    }
}

TEST(SocketIoPacket, RefusesWhatNoClientSends) {
    // Well-formed JSON is not enough. An event needs a list that starts with a name, an ack needs
    // an id, and a connect takes a map. Kind 4 is refused here although the server encodes it, and
    // so are an attachment count of 1001 and a 16-digit id.
    for (std::string_view bad : {"", "abc", "7", "2{}", "2[]", "2[1]", "2abc[\"m\"]", "0[1]", "1{}", "3[1]", "312{}",
                                 "4{\"message\":\"x\"}", "5[\"m\"]", "5x-[\"m\"]", "51001-[\"m\"]", "2[\"m\"]x",
                                 "21234567890123456[\"m\"]"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(sio::decode_packet(bad));
    }
}

TEST(SocketIoPacket, EncodesCompactWithNamespaceIdAndAttachments) {
    Value connect = Value::new_map();
    connect["sid"] = "abc";
    EXPECT_EQ(sio::encode_packet(sio::PacketKind::Connect, "/", &connect), R"(0{"sid":"abc"})");
    EXPECT_EQ(sio::encode_packet(sio::PacketKind::Connect, "/custom", &connect), R"(0/custom,{"sid":"abc"})");
    // The comma closes the namespace even when no data follows; for "/" both are left out.
    EXPECT_EQ(sio::encode_packet(sio::PacketKind::Disconnect, "/custom"), "1/custom,");
    Value error = sio::connect_error("Invalid namespace");
    EXPECT_EQ(sio::encode_packet(sio::PacketKind::ConnectError, "/random", &error),
              R"(4/random,{"message":"Invalid namespace"})");

    sio::Payload payload(runtime::List{1, "2"});
    // add_binary keeps the bytes in the payload and returns the placeholder that stands for them,
    // numbered from 0.
    payload.args.push_back(payload.add_binary("\x01\x02"));
    Value args(payload.args);
    // One attachment turns the ack, kind 3, into a binary ack, kind 6: "61-789" is kind 6, 1
    // attachment, id 789.
    EXPECT_EQ(sio::encode_packet(sio::PacketKind::Ack, "/", &args, 789, payload.attachments.size()),
              R"(61-789[1,"2",{"_placeholder":true,"num":0}])");
    // The kind follows the count passed in, not the data: with none given it stays a plain event,
    // placeholder or not.
    EXPECT_EQ(sio::encode_packet(sio::PacketKind::Event, "/", &args), R"(2[1,"2",{"_placeholder":true,"num":0}])");
    Value text("é \"q\"");
    EXPECT_EQ(sio::encode_packet(sio::PacketKind::Event, "/", &text), "2\"é \\\"q\\\"\"");
}

TEST(SocketIoPayload, PlaceholdersFindTheirBytesOnlyWhenValid) {
    sio::Payload payload;
    Value ph = payload.add_binary("bytes");
    ASSERT_NE(payload.binary(ph), nullptr);
    EXPECT_EQ(*payload.binary(ph), "bytes");
    // In turn: a number past the single attachment, a flag that is false, a negative number, no
    // flag, and two values that are not maps. Each must give null rather than throw.
    for (std::string_view bad : {R"({"_placeholder":true,"num":1})", R"({"_placeholder":false,"num":0})",
                                 R"({"_placeholder":true,"num":-1})", R"({"num":0})", R"([0])", R"("x")"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(payload.binary(runtime::json::loads(bad)), nullptr);
    }
}
