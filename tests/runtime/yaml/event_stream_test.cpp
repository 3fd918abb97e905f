/*
 * Checks that a YAML event stream gives the same events and the same final error whether it parses
 * inline or on a read-ahead thread, and that abandoning a threaded stream ends cleanly.
 * events_of() turns a stream into comparable lines and big_document() makes input long enough to
 * keep the thread busy. The last test also loads such a document through yaml::load to check the
 * values built from the events.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/error.hpp"
#include "runtime/yaml/event_stream.hpp"
#include "runtime/yaml/yaml.hpp"

using runtime::Value;
namespace yaml = runtime::yaml;

namespace {

// The two ends of the range for the stream's second argument: 0 selects read-ahead even for an
// empty document, SIZE_MAX keeps parsing inline.
constexpr size_t kAlwaysAhead = 0;
constexpr size_t kNeverAhead = SIZE_MAX;

// Every event as one line, or the error that ended the stream.
std::vector<std::string> events_of(std::string_view doc, size_t read_ahead_bytes) {
    yaml::EventStream stream(doc, read_ahead_bytes);
    std::vector<std::string> out;
    try {
        for (;;) {
            const yaml::Event& e = stream.next();
            // The texts are copied into the line before the next call to next(). The "plain" mark
            // tells an unquoted scalar from a quoted one with the same text.
            out.push_back(std::to_string(e.type) + (e.plain ? " plain " : " ") + std::string(e.text) + "|" +
                          std::string(e.anchor) + "|" + std::string(e.tag));
            if (e.type == YAML_STREAM_END_EVENT) return out;
        }
    } catch (const runtime::ValueError& error) {
        // Events seen before the failure stay in the list, so a comparison also covers how far the
        // stream got.
        out.push_back(std::string("error: ") + error.what());
    }
    return out;
}

// Many batches' worth of events, with anchors, tags, aliases and long texts among them.
std::string big_document(int items) {
    std::string doc = "items:\n";
    for (int i = 0; i < items; ++i) {
        // The `!!str` tag keeps `tag` a string while `id` becomes an integer; the text length runs
        // from 0 to 96.
        doc += "- &n" + std::to_string(i) + " {id: " + std::to_string(i) + ", name: 'item " + std::to_string(i) +
               "', tag: !!str " + std::to_string(i) + ", text: " + std::string(i % 97, 'x') + "}\n";
        // Every 1000th item is followed by an alias to it, which adds 20 entries for 20,000 items.
        if (i % 1000 == 999) doc += "- *n" + std::to_string(i) + "\n";
    }
    return doc;
}

}  // namespace

TEST(YamlEventStream, ReadAheadThreadGivesTheSameEventsAndErrors) {
    const std::string big = big_document(20000);
    struct Case {
        std::string doc;
        std::string error;  // the end of the stream: empty for the stream end event
    };
    for (const auto& [doc, error] : std::vector<Case>{
             {"", ""},
             {"a: &x [1, 'two', !!str 3]\nb: *x\n", ""},
             {big, ""},
             {big + "oops: [\n", "error: while parsing a flow node: did not find expected node content at line 20023, column 1"},
             {big + "\t- x\n", "error: while scanning for the next token: found character that cannot start any token at line 20022, column 1"}}) {
        SCOPED_TRACE(doc.substr(doc.size() > 40 ? doc.size() - 40 : 0));
        // The inline run is the reference; its last line is then checked against the expected
        // ending.
        std::vector<std::string> inline_events = events_of(doc, kNeverAhead);
        EXPECT_EQ(events_of(doc, kAlwaysAhead), inline_events);
        EXPECT_EQ(inline_events.back(), error.empty() ? std::to_string(YAML_STREAM_END_EVENT) + " ||" : error);
    }
}

TEST(YamlEventStream, AStreamLeftEarlyStopsItsReadAheadThread) {
    const std::string big = big_document(20000);
    // The document has about 200,000 events, ten per item, so even 100,000 leaves the stream
    // unfinished. Each pass then destroys it with parsing still under way or waiting.
    for (int taken : {0, 1, 5000, 100000}) {
        yaml::EventStream stream(big, kAlwaysAhead);
        for (int i = 0; i < taken && stream.next().type != YAML_STREAM_END_EVENT; ++i) {
        }
    }
    // A composer error in the middle of a big document ends the load as it does for a small one.
    EXPECT_THROW(yaml::load(big + "dup: &n5 1\n"), runtime::ValueError);
    Value loaded = yaml::load(big);
    ASSERT_EQ(loaded.at("items").as_list().size(), 20020u);
    // Entry 1000 is the alias placed right after item 999, and must be the same object rather than
    // an equal copy.
    EXPECT_TRUE(loaded.at("items")[999].same_object(loaded.at("items")[1000]));
    EXPECT_EQ(str(loaded.at("items")[999]),
              "{'id': 999, 'name': 'item 999', 'tag': '999', 'text': '" + std::string(999 % 97, 'x') + "'}");
}
