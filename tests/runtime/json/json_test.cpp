/*
 * Exercises the JSON reader and writer through the runtime's Value: a text becomes a Value by
 * loads or load_file, and is judged by its parts, its repr or the text dumps writes back from it.
 * The reader tests go from single scalars to deep nesting and files larger than one read piece.
 * The writer tests cover layout, escapes, dates and cycles, then hold dumps_in_pieces against
 * dumps as the reference. Expected failures are told apart by exception type, and by message where
 * wording or position matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>
#include <vector>

#include "runtime/error.hpp"
#include "runtime/json/json.hpp"

using runtime::Date;
using runtime::DateTime;
using runtime::List;
using runtime::Map;
using runtime::Value;
namespace json = runtime::json;

namespace {
// Keys come out in the map's own iteration order, so comparing the result checks the order as well
// as the presence of keys.
std::vector<std::string> keys(const Value& v) {
    std::vector<std::string> out;
    for (const auto& [k, item] : v.as_map()) out.push_back(k);
    return out;
}
}  // namespace

TEST(JsonRead, KeepsKeyOrderAndDuplicatesKeepFirstPlaceLastValue) {
    Value v = json::loads(R"({"z": 1, "a": {"y": [], "b": 2}, "z": 3, "m": null})");
    EXPECT_EQ(keys(v), (std::vector<std::string>{"z", "a", "m"}));
    EXPECT_EQ(v.at("z"), Value(3));
    EXPECT_EQ(keys(v.at("a")), (std::vector<std::string>{"y", "b"}));
    // A duplicate whose first value was a container is replaced too.
    Value w = json::loads(R"({"k": {"x": 1}, "k": [2]})");
    EXPECT_EQ(str(w), "{'k': [2]}");
}

TEST(JsonRead, ScalarsTakeTheRuntimesKinds) {
    struct Case {
        const char* in;
        const char* repr;
    };
    // Integers stay integers up to the signed 64-bit maximum; 18446744073709551615 would fit an
    // unsigned one but becomes a float. "-0" is an integer and loses its sign, "-0.0" keeps it,
    // and "1e400" overflows to infinity instead of failing.
    for (const auto& [in, out] : std::vector<Case>{
             {"1", "1"}, {"-0", "0"}, {"1.0", "1.0"}, {"1E2", "100.0"}, {"-0.0", "-0.0"}, {"1e400", "inf"},
             {"9223372036854775807", "9223372036854775807"}, {"18446744073709551615", "1.8446744073709552e+19"},
             {"123456789012345678901234567890", "1.2345678901234568e+29"}, {"true", "True"}, {"null", "None"},
             {R"("a\u00e9\ud83d\ude00\n")", "'aé😀\\n'"}, {" [1, \"x\"] \n", "[1, 'x']"}}) {
        SCOPED_TRACE(in);
        EXPECT_EQ(repr(json::loads(in)), out);
    }
}

TEST(JsonRead, MalformedInputIsAValueError) {
    // Among these are a raw control byte inside a string, a byte that is not UTF-8, a comment, a
    // leading zero and an empty document.
    for (const char* bad : {"", "[1,]", "{\"a\" 1}", "[1] x", "{'a': 1}", "[\"\x01\"]", "\"\xff\"", "// c\n1",
                            "nan", "[1", "01"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(json::loads(bad), runtime::ValueError);
    }
}

TEST(JsonRead, NonFiniteWordsAreFloatsAndAreWrittenAsNull) {
    struct Case {
        const char* in;
        const char* repr;
        const char* dumped;
    };
    // Writing is one-way for these values: a NaN read as a float is written as null, which would
    // be read back as None.
    for (const auto& [in, out, dumped] : std::vector<Case>{
             {"NaN", "nan", "null"},
             {"Infinity", "inf", "null"},
             {" -Infinity\n", "-inf", "null"},
             {"[NaN,Infinity,-Infinity,1.5,-2]", "[nan, inf, -inf, 1.5, -2]", "[null, null, null, 1.5, -2]"},
             {R"({"a": NaN, "b": [1, {"c": -Infinity}], "d": 2.5})", "{'a': nan, 'b': [1, {'c': -inf}], 'd': 2.5}",
              R"({"a": null, "b": [1, {"c": null}], "d": 2.5})"},
             // Inside texts, escaped quotes included, the words are text.
             {R"(["NaN", "x\" NaN", "\\", NaN, "Infinity"])", R"(['NaN', 'x" NaN', '\\', nan, 'Infinity'])",
              R"(["NaN", "x\" NaN", "\\", null, "Infinity"])"},
             {R"({"NaN": Infinity})", "{'NaN': inf}", R"({"NaN": null})"},
         }) {
        SCOPED_TRACE(in);
        Value v = json::loads(in);
        EXPECT_EQ(repr(v), out);
        EXPECT_EQ(json::dumps(v), dumped);
    }
    // Only the three words, standing alone where a value goes.
    for (const char* bad : {"nan", "-NaN", "+Infinity", "-Inf", "infinity", "NaNa", "[1NaN]", "[NaN1]", "[NaN-1]",
                            "[- Infinity]", "{NaN: 1}", "[NaN NaN]", "\"NaN"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(json::loads(bad), runtime::ValueError);
    }
    // A word in a bad document does not move the error's position.
    auto message = [](const char* text) {
        try {
            json::loads(text);
        } catch (const runtime::ValueError& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message("[NaN, -Infinity, x]"), message("[1.0, 123456789, x]"));
}

TEST(JsonRead, FloatsAreReadExactly) {
    // Boost.JSON alone reads the first one as 15953.862697246312.
    for (const char* text : {"15953.862697246313", "0.1", "123456.78901234567", "2.2250738585072014e-308", "5e-324",
                             "1.7976931348623157e+308", "-0.30000000000000004", "9007199254740993.0"}) {
        SCOPED_TRACE(text);
        Value v = json::loads(text);
        // Compared with == and no tolerance, since a result one unit off in the last place is what
        // this test is there to catch.
        EXPECT_EQ(v.as_float(), std::strtod(text, nullptr));
        EXPECT_EQ(json::dumps(json::loads(json::dumps(v))), json::dumps(v));
    }
    EXPECT_EQ(json::dumps(json::loads("15953.862697246313")), "15953.862697246313");
}

TEST(JsonRead, DeepDocumentsLoadAndExcessiveNestingIsAnOrdinaryError) {
    auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // On a thread of its own, as documents are loaded on worker threads.
    Value deep;
    std::thread([&] { deep = json::loads(nested(9999)); }).join();
    size_t depth = 0;
    // The innermost list is empty and ends the loop before it is counted, so 9999 brackets give a
    // depth of 9998.
    for (const Value* v = &deep; v->is_list() && v->size(); v = &v->as_list()[0]) ++depth;
    EXPECT_EQ(depth, 9998u);
    // What callers do with such a value must not recurse past the stack either.
    std::thread([&] {
        EXPECT_EQ(json::dumps(deep).size(), 2 * 9999u);
        EXPECT_EQ(str(deep).size(), 2 * 9999u);
        EXPECT_TRUE(deep.deep_copy() == deep);
        // Assigning an empty Value destroys the nested one here, so its destruction is also tried
        // on this thread's stack.
        deep = Value();
    }).join();
    // Both the balanced and the never-closed text have to end in an exception, not in an exhausted
    // stack.
    EXPECT_THROW(json::loads(nested(100000)), runtime::ValueError);
    EXPECT_THROW(json::loads(std::string(1000000, '[')), runtime::ValueError);
}

TEST(JsonRead, LoadFileChecksUtf8AndReportsMissingFiles) {
    auto dir = std::filesystem::temp_directory_path() / ("json_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto write = [&](const char* name, std::string_view data) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is handed to load_file.
        std::ofstream(dir / name, std::ios::binary) << data;
        return (dir / name).string();
    };
    EXPECT_EQ(json::load_file(write("ok.json", "{\"k\": \"é\"}")).at("k"), Value("é"));
    EXPECT_THROW(json::load_file(write("bad.json", "[\"\xc3\x28\"]")), runtime::DecodeError);
    EXPECT_THROW(json::load_file(write("empty.json", "")), runtime::ValueError);
    // Files are read in pieces of a few MB: texts and characters that straddle a piece boundary
    // stay whole, and a bad byte is named by its place in the whole file.
    for (size_t shift : {0, 1, 2, 3}) {
        SCOPED_TRACE(shift);
        // The two opening bytes and the run of x end at 4 MiB minus shift. With shift 0 the é
        // starts right at that mark, with 1 it is cut in half, with 2 the € starts there, and with
        // 3 the € is cut after its first byte.
        std::string big = "[\"" + std::string((size_t{4} << 20) - 2 - shift, 'x') + "é€😀\", 12345]  \n";
        Value v = json::load_file(write("big.json", big));
        // The three characters take 2 + 3 + 4 = 9 bytes in UTF-8.
        EXPECT_EQ(v.as_list()[0].as_text().substr(v.as_list()[0].size() - 9), "é€😀");
        EXPECT_EQ(v.as_list()[1], Value(12345));
    }
    // Words and numbers around a piece boundary: whole in one piece, or a long number in two.
    const std::string long_number = "15953.862697246313" + std::string(80, '0');
    for (size_t shift = 0; shift < 12; ++shift) {
        SCOPED_TRACE(shift);
        // -Infinity starts 1 + shift bytes before the 4 MiB mark: with shift 0 only its minus sign
        // lies before it, and with shift 11 the mark has moved on to just after the first letter
        // of NaN.
        std::string doc = "[\"" + std::string((size_t{4} << 20) - 6 - shift, 'x') + "\", -Infinity, NaN, \"Na\\\"N\"]";
        Value v = json::load_file(write("words.json", doc));
        EXPECT_EQ(repr(v.as_list()[1]), "-inf");
        EXPECT_EQ(repr(v.as_list()[2]), "nan");
        EXPECT_EQ(v.as_list()[3], Value("Na\"N"));
        // The number is 98 bytes long and starts 19 + 8 * shift bytes before the mark, so it is
        // split for shifts 0 to 9 and lies wholly before the mark for 10 and 11. The added zeros
        // leave its value unchanged.
        doc = "[" + std::string((size_t{4} << 20) - 20 - 8 * shift, ' ') + long_number + "]";
        EXPECT_EQ(json::load_file(write("long.json", doc)).as_list()[0].as_float(), 15953.862697246313);
    }
    std::string bad(size_t{9} << 20, ' ');
    bad[0] = '1';
    // 9 MiB is 9437184 bytes, so the bad byte is at 9437179, counted from the start of the file.
    // It sits in the blanks after a complete value, which shows that the encoding is checked to
    // the very end.
    bad[(size_t{9} << 20) - 5] = '\xff';
    try {
        json::load_file(write("bad_far.json", bad));
        ADD_FAILURE();
    } catch (const runtime::DecodeError& e) {
        EXPECT_STREQ(e.what(), "'utf-8' codec can't decode byte 0xff in position 9437179: invalid start byte");
    }
    EXPECT_THROW(json::load_file(write("extra.json", std::string(size_t{5} << 20, ' ') + "1 2")), runtime::ValueError);
    EXPECT_THROW(json::load_file((dir / "missing.json").string()), runtime::FileNotFoundError);
    EXPECT_THROW(json::load_file(dir.string()), runtime::OSError);
    std::filesystem::remove_all(dir);
}

TEST(JsonWrite, DefaultLayoutAndEscapes) {
    struct Case {
        Value in;
        json::DumpOptions options;
        const char* out;
    };
    const double inf = std::numeric_limits<double>::infinity();
    Value nested = Map{{"a", List{1, 2.0, Value(), true, Map{}}}, {"b", Map{{"c", List{}}}}};
    // Empty containers stay on one line even when indenting, and an indent of 0 still breaks
    // lines, unlike no indent at all. Byte 0x7f is escaped only with ensure_ascii, control bytes
    // in both forms, and an invalid byte is replaced by U+FFFD.
    for (const auto& c : std::vector<Case>{
             {nested, {}, R"({"a": [1, 2.0, null, true, {}], "b": {"c": []}})"},
             {nested, {.indent = 2},
              "{\n  \"a\": [\n    1,\n    2.0,\n    null,\n    true,\n    {}\n  ],\n  \"b\": {\n    \"c\": []\n  }\n}"},
             {Map{{"a", List{1}}}, {.indent = 0}, "{\n\"a\": [\n1\n]\n}"},
             {List{1e16, 0.1, -0.0, inf, -inf, std::nan("")}, {}, "[1e+16, 0.1, -0.0, null, null, null]"},
             {"é\u2028😀\x7f\x01\"\\\t", {}, R"("\u00e9\u2028\ud83d\ude00\u007f\u0001\"\\\t")"},
             {"é\u2028😀\x7f\x01", {.ensure_ascii = false}, "\"é\u2028😀\x7f\\u0001\""},
             {"bad\xff", {}, R"("bad\ufffd")"},
             {Map{{"é", 1}}, {}, R"({"\u00e9": 1})"},
         }) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(json::dumps(c.in, c.options), c.out);
    }
}

// Long texts are scanned many bytes at a time: a byte to escape is found at every place of a
// block and across block ends.
TEST(JsonWrite, EscapesAreFoundAtEveryPlaceOfALongText) {
    struct Special {
        std::string in;
        std::string out;
    };
    // The blank and "~" are the controls: they border the escaped bytes 0x1f and 0x7f and must
    // pass through unchanged.
    for (const Special& c : std::vector<Special>{
             {"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {"\x7f", "\\u007f"}, {"\x1f", "\\u001f"},
             {"\xc3\xa9", "\\u00e9"}, {"\xff", "\\ufffd"}, {" ", " "}, {"~", "~"}}) {
        for (size_t at = 0; at < 40; ++at) {
            SCOPED_TRACE(c.out + " at " + std::to_string(at));
            const std::string before(at, 'a'), after(40 - at, 'b');
            EXPECT_EQ(json::dumps(before + c.in + after), "\"" + before + c.out + after + "\"");
        }
    }
}

TEST(JsonWrite, DatesFailUnlessTextFormIsAsked) {
    // The date comes first, so it is the type the error names. In text form the 500 microseconds
    // become .000500 and the offset of 7200 seconds becomes +02:00.
    Value v = List{Date{2021, 3, 4}, DateTime{2021, 3, 4, 10, 11, 12, 500, 7200}};
    try {
        json::dumps(v);
        FAIL();
    } catch (const runtime::TypeError& e) {
        EXPECT_STREQ(e.what(), "Object of type date is not JSON serializable");
    }
    EXPECT_EQ(json::dumps(v, {.text_form = true}), R"(["2021-03-04", "2021-03-04 10:11:12.000500+02:00"])");
}

TEST(JsonWrite, CyclesAreAValueError) {
    Value v = Value::new_map();
    v["self"] = List{v};
    EXPECT_THROW(json::dumps(v), runtime::ValueError);
    // Emptying the map breaks the loop, so the value no longer holds itself.
    v.as_map().clear();
}

TEST(JsonWrite, RoundTripsThroughTheReader) {
    for (const char* doc : {R"({"b": [1, -2.5, "x\u00e9\n", null, false, {"": []}], "a": 1e-07})",
                            R"([0.30000000000000004, 1.7976931348623157e+308, 5e-324, -9223372036854775808])"}) {
        SCOPED_TRACE(doc);
        Value first = json::loads(doc);
        std::string written = json::dumps(first);
        EXPECT_EQ(json::dumps(json::loads(written)), written);
        // Equal texts alone would not show that the reader and writer agree on the values, so
        // these are compared too, and once more through an indented, non-ASCII layout.
        EXPECT_EQ(json::loads(written), first);
        EXPECT_EQ(json::loads(json::dumps(first, {.indent = 4, .ensure_ascii = false})), first);
    }
}

// The pieces, joined, are the text `dumps` writes, whatever the layout, where the long lists are
// and however many threads write them; errors met by a thread are raised to the caller.
TEST(JsonWrite, PiecesJoinToTheSameText) {
    // Each item carries its own number and a text of varying length, so pieces that are lost,
    // repeated or joined out of order change the result.
    auto section = [](int i) {
        return Value(Map{{"id", "s" + std::to_string(i)}, {"n", i}, {"text", "é\n\"" + std::string(i % 7, 'x')},
                         {"steps", List{i, 1.5, Value(), Map{}}}});
    };
    auto sections = [&](int n) {
        List items;
        for (int i = 0; i < n; ++i) items.push_back(section(i));
        return Value(std::move(items));
    };
    List ints;
    for (int i = 0; i < 1000; ++i) ints.push_back(i);
    // Long lists appear at the top, deep inside maps and beside short or empty ones, so the joins
    // between pieces fall at different depths of nesting and indentation.
    const std::vector<Value> docs{
        Map{},
        sections(10),
        sections(64),
        Map{{"meta", Map{{"a", 1}}}, {"scripts", List{Map{{"sections", sections(3000)}}, Map{{"sections", sections(65)}}}},
            {"ints", ints}, {"tail", "end"}},
        List{sections(200), List{}, sections(1)},
    };
    for (const json::DumpOptions& options :
         {json::DumpOptions{}, json::DumpOptions{.indent = 2}, json::DumpOptions{.ensure_ascii = false, .compact = true}}) {
        for (size_t d = 0; d < docs.size(); ++d) {
            for (unsigned threads : {1u, 3u, 8u}) {
                SCOPED_TRACE("doc " + std::to_string(d) + ", threads " + std::to_string(threads));
                std::string joined;
                for (const std::string& piece : json::dumps_in_pieces(docs[d], options, threads)) joined += piece;
                EXPECT_EQ(joined, json::dumps(docs[d], options));
            }
        }
    }

    Value dated = sections(500);
    // The date is put well inside the list, at item 321 of 500, so the failure is met in the
    // middle of the writing and still has to reach the caller as a TypeError.
    dated.as_list()[321].as_map()["when"] = Date{2021, 3, 4};
    EXPECT_THROW(json::dumps_in_pieces(dated, {}, 4), runtime::TypeError);
    std::string joined;
    for (const std::string& piece : json::dumps_in_pieces(dated, {.text_form = true}, 4)) joined += piece;
    EXPECT_EQ(joined, json::dumps(dated, {.text_form = true}));

    // A cycle through an item of a run written by another thread is still found.
    Value top = Value::new_map();
    Value looped = sections(300);
    top["list"] = looped;
    // looped shares its items with the list already stored in top, so this change closes the
    // circle top, list, item 200, top. Finding it requires knowing the containers that enclose the
    // run, not just those within it.
    looped.as_list()[200].as_map()["back"] = top;
    EXPECT_THROW(json::dumps_in_pieces(top, {}, 4), runtime::ValueError);
    looped.as_list()[200].as_map().clear();
}
