/*
 * Checks the line format of the reporter's messages. encode_frame writes a Value as one JSON line
 * with a newline at its end and wraps date-times in a map under "$datetime"; decode_frame takes
 * the line without that newline and restores them at any depth tried here. Input it cannot accept
 * must end in a ValueError.
 */
#include <gtest/gtest.h>

#include "korvex/reporter/protocol.hpp"
#include "runtime/error.hpp"

namespace {

using korvex::reporter::decode_frame;
using korvex::reporter::encode_frame;
using runtime::Map;
using runtime::Value;

TEST(ReporterProtocol, DateTimesTravelTaggedAndComeBack) {
    const runtime::DateTime cases[] = {
        {2026, 12, 14, 6, 20, 1, 0, std::nullopt},
        {2026, 12, 14, 6, 20, 1, 500, std::nullopt},
        {1999, 1, 2, 23, 59, 59, 999999, 3600},
        {2026, 6, 1, 0, 0, 0, 0, -5 * 3600 - 1800},
    };
    for (const auto& dt : cases) {
        Value message(Map{{"event", "start_section"}, {"starttime", dt},
                          {"nested", Value(runtime::List{Value(Map{{"t", dt}})})}});
        Value frame(Map{{"v", 1}, {"type", "event"}, {"data", message}});
        std::string line = encode_frame(frame);
        SCOPED_TRACE(line);
        ASSERT_EQ(line.back(), '\n');
        EXPECT_EQ(line.find('\n'), line.size() - 1);
        EXPECT_NE(line.find("\"$datetime\""), std::string::npos);
        EXPECT_TRUE(message.at("starttime").is_datetime());  // the caller's value is left alone
        Value back = decode_frame(std::string_view(line).substr(0, line.size() - 1));
        EXPECT_EQ(back.at("data").at("starttime").as_datetime(), dt);
        EXPECT_EQ(back.at("data").at("nested").as_list()[0].at("t").as_datetime(), dt);
    }
}

TEST(ReporterProtocol, BadFramesAreValueErrors) {
    // The version has to be the number 1: a missing one, 2 and the text "1" are all refused. A
    // tagged value must be text with both date and time.
    const char* cases[] = {
        "",
        "not json",
        "[1, 2]",
        R"({"type": "event"})",
        R"({"v": 2, "type": "event"})",
        R"({"v": "1", "type": "event"})",
        R"({"v": 1, "data": {"$datetime": "yesterday"}})",
        R"({"v": 1, "data": {"$datetime": 5}})",
        R"({"v": 1, "data": {"$datetime": "2026-12-14"}})",
    };
    for (const char* line : cases) {
        SCOPED_TRACE(line);
        EXPECT_THROW(decode_frame(line), runtime::ValueError);
    }
    // The 3000 brackets are closed properly, so the depth alone is the reason to refuse the frame.
    std::string deep(3000, '[');
    deep = R"({"v": 1, "d": )" + deep + std::string(3000, ']') + "}";
    EXPECT_THROW(decode_frame(deep), runtime::ValueError);
}

TEST(ReporterProtocol, AMapWithMoreThanTheTagIsAnOrdinaryMap) {
    // "x" is no date, so this would throw if the second key did not make it an ordinary map.
    Value back = decode_frame(R"({"v": 1, "data": {"$datetime": "x", "other": 1}})");
    EXPECT_TRUE(back.at("data").is_map());
}

}  // namespace
