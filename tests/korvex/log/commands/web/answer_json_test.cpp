/*
 * Holds answer_json to the runtime's own JSON writer: for the same value both must give the same
 * bytes, and a value that contains itself must raise the same kind of error. Hand-picked and
 * random texts are compared alone and inside a page map, next to other kinds of values.
 */
#include <gtest/gtest.h>

#include <random>

#include "korvex/log/commands/web/answer_json.hpp"
#include "runtime/error.hpp"
#include "runtime/json/json.hpp"

using korvex::log::commands::answer_json;
using runtime::Value;

namespace {

Value page_of(const std::string& text) {
    Value page = Value::new_map();
    page["count"] = static_cast<int64_t>(text.size());
    page["file_content"] = text;
    return page;
}

}  // namespace

TEST(AnswerJson, WritesWhatTheRuntimeWriterWrites) {
    // The last text is given its length of 10 because a plain C string would end at the NUL byte.
    std::vector<std::string> texts = {
        "",
        "plain",
        "a line\n\"quoted\" back\\slash\ttab\r\b\f\x01\x1f\x7f end",
        "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 bad \xff\xc3 cut \xe2\x82",
        std::string("nul\0inside", 10),
    };
    // Escapes and characters at every place of a sixteen-byte step, and across steps.
    std::mt19937 rng(16);
    // Pieces of 1, 2, 4 and 16 bytes shift whatever follows them, so escapes, multi-byte
    // characters and the invalid byte fall at varying offsets. The fixed seed lets a failure be
    // repeated.
    const std::string pieces[] = {"a", "0123456789abcdef", "\n", "\"", "\\", "\x7f", "\xc3\xa9", "\xf0\x9f\x98\x80", "\xff"};
    for (int n = 0; n < 200; ++n) {
        std::string text;
        for (int k = std::uniform_int_distribution<int>(0, 60)(rng); k > 0; --k) text += pieces[rng() % std::size(pieces)];
        texts.push_back(text);
    }
    for (const auto& text : texts) {
        // The trace shows the escaped form, since the texts themselves hold control characters and
        // broken UTF-8.
        SCOPED_TRACE(runtime::json::dumps(Value(text)));
        EXPECT_EQ(answer_json(Value(text)), runtime::json::dumps(Value(text)));
        Value page = page_of(text);
        page["file_name"] = "/x/\xc3\xa9.log";
        page["end"] = 1.5;
        page["section_result"] = nullptr;
        page["nested"] = runtime::json::loads(R"({"a": [1, true, "x\ny"], "b": {}})");
        EXPECT_EQ(answer_json(page), runtime::json::dumps(page));
    }
    // Values without file_content: null, a number, an empty map and a list must come out as the
    // runtime writes them too.
    for (const Value& other : {Value(), Value(int64_t{7}), Value::new_map(), runtime::json::loads("[1, \"a\"]")}) {
        EXPECT_EQ(answer_json(other), runtime::json::dumps(other));
    }
}

TEST(AnswerJson, RaisesWhatTheRuntimeWriterRaises) {
    Value page = page_of("text");
    page["self"] = page;  // the map holds itself
    EXPECT_THROW(answer_json(page), runtime::ValueError);
    page["self"] = nullptr;  // no cycle left behind
}
