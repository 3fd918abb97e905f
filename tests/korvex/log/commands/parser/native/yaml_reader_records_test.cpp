/*
 * Hands single nodes to the three record builders and compares the dumped records, in places down
 * to the order of the keys. _parse_section returns one record and leaves its node alone,
 * _parse_top_level_plugin returns a list with the plugin's record first and its sub-tree after it,
 * and _parse_processor rewrites the items of the list it is given. All three number their records
 * from `_sequence_number` on the reader, so the expected ids depend on the calls made before.
 * Ancestry comes from the parent record passed as second argument.
 */
#include "native_fixture.hpp"

namespace {

using namespace native_test;

// A child of this record gets parent_id "4", parents [1, 4] (the parent's own list plus its
// number) and, if it composes a full id, the prefix "T1.". Tests that set the counter to 4 thus
// see 5 as the first new id.
const char* kParent = R"({"id": "4", "sequence_number": 4, "parents": [1], "fullid": "T1"})";

// `want` holds the keys to compare (value and kind); `absent` the keys that must not be there.
struct KeyCase {
    const char* node;
    const char* want;
    std::vector<const char*> absent;
};

// Dumped texts are compared, so the number 3 and the text "3" differ. A missing key ends this
// helper but not the calling test, and the `absent` keys of that case then go unchecked.
void expect_keys(const Value& record, const KeyCase& c) {
    Value want = json(c.want);
    for (const auto& [key, value] : want.as_map()) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(record.contains(key)) << dump(record);
        EXPECT_EQ(dump(record.at(key)), dump(value));
    }
    for (const char* key : c.absent) EXPECT_FALSE(record.contains(key)) << key << " in " << dump(record);
}

// A section node with its required keys, plus `extra` spliced in.
std::string section(const std::string& extra) {
    return R"({"type": "Step", "name": "s", "starttime": "", "stoptime": "", "runtime": 0)" +
           (extra.empty() ? "" : ", " + extra) + "}";
}

TEST(NativeRecords, SectionRecordKeysInOrder) {
    NativeReader r;
    r.reader->_sequence_number = 4;
    // The child in `sections` lacks required keys such as its name. That the call still succeeds
    // shows that _parse_section builds the record of this one node and does not descend.
    Value node = json(R"({"type": "TestCase", "name": "tc1", "id": "TC-1",
        "result": {"value": "passed", "reason": "ok", "data": {"k": 1}},
        "logs": {"file": "TaskLog.x", "begin": 10, "size": 20},
        "xref": {"file": "/s.py", "line": 7, "source_hash": "abc", "git": {"commit": "deadbeef"}},
        "starttime": "2021-03-04 10:11:12", "stoptime": "2021-03-04 10:11:13", "runtime": 1.5,
        "description": "d", "details": ["x"], "extra": {"e": 1}, "testcase_type": "sanity",
        "sections": [{"type": "Step"}]})");
    std::string before = dump(node);
    Value record = r.reader->_parse_section(node, json(kParent));
    // The node's own id ends up as section_id, while `id` is the counter as text: 4 + 1 gives "5".
    // The full id joins the parent's with the section id, "T1" and "TC-1" to "T1.TC-1". The result
    // is compared as literal text to pin the key order as well.
    EXPECT_EQ(dump(record),
              R"({"result": "passed", "result_reason": "ok", "result_data": {"k": 1}, "log_file": "TaskLog.x", )"
              R"("log_start": 10, "log_size": 20, "source_file": "/s.py", "source_line": 7, "source_hash": "abc", )"
              R"("git_info": {"commit": "deadbeef"}, "start_time": "2021-03-04T10:11:12", )"
              R"("stop_time": "2021-03-04T10:11:13", "run_time": 1.5, "description": "d", "parents": [1, 4], )"
              R"("details": ["x"], "extra": {"e": 1}, "section_type": "testcase", "section_id": "TC-1", )"
              R"("section_name": "tc1", "testcase_type": "sanity", "fullid": "T1.TC-1", "parent_id": "4", )"
              R"("sequence_number": 5, "id": "5"})");
    EXPECT_EQ(dump(node), before);  // the node itself is not changed
    // Same reader, so the counter goes on to 6. Without an `id` the name serves as section_id, and
    // empty times stay empty. The expected text goes through json and dump to drop its line
    // breaks.
    EXPECT_EQ(dump(r.reader->_parse_section(json(section("")))), dump(json(R"({"result": "", "start_time": "",
        "stop_time": "", "run_time": 0, "description": "", "parents": [], "details": null, "extra": null,
        "section_type": "step", "section_id": "s", "section_name": "s", "fullid": "", "sequence_number": 6,
        "id": "6"})")));
}

TEST(NativeRecords, SectionRecordCases) {
    // A result counts only as a mapping with content, and its value keeps its kind, so 3 stays a
    // number. Logs that are text are skipped, and a mapping with just a file gets start 0 and size
    // -1. testcase_type needs a test case, in any letter case, and a text that is not empty. An id
    // of null is not an absent id: section_id stays null and the full id reads "T1.None". A full
    // id of the node's own replaces the composed one but leaves the ancestry as it is.
    const KeyCase cases[] = {
        {R"("result": "passed")", R"({"result": ""})", {"result_reason", "result_data"}},
        {R"("result": {})", R"({"result": ""})", {"result_reason", "result_data"}},
        {R"("result": {"value": 3})", R"({"result": 3, "result_reason": null, "result_data": null})", {}},
        {"", "{}", {"log_file", "log_start", "log_size", "source_file", "source_line", "source_hash", "git_info"}},
        {R"("logs": "TaskLog.x")", "{}", {"log_file", "log_start", "log_size"}},
        {R"("logs": {"file": "f"})", R"({"log_file": "f", "log_start": 0, "log_size": -1})", {}},
        {R"("xref": {"file": "f"})", R"({"source_file": "f", "source_line": 0})", {"source_hash", "git_info"}},
        {R"("xref": {"source_hash": ""})", R"({"source_file": "", "source_line": 0})", {"source_hash"}},
        {R"("type": "TestCASE", "testcase_type": "sanity")", R"({"section_type": "testcase", "testcase_type": "sanity"})", {}},
        {R"("type": "TestCase", "testcase_type": "")", R"({"section_type": "testcase"})", {"testcase_type"}},
        {R"("type": "Setup", "testcase_type": "sanity")", R"({"section_type": "setup"})", {"testcase_type"}},
        {R"("id": 7)", R"({"section_id": 7, "section_name": "s", "fullid": "T1.7"})", {}},
        {R"("id": null)", R"({"section_id": null, "fullid": "T1.None"})", {}},
        {R"("fullid": "own")", R"({"fullid": "own", "parent_id": "4", "parents": [1, 4]})", {}},
    };
    NativeReader r;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node);
        // A later "type" key replaces the default one, as the document would.
        expect_keys(r.reader->_parse_section(json(section(c.node)), json(kParent)), c);
    }
    // Without a parent: no parent_id key at all, and no full id to compose.
    expect_keys(r.reader->_parse_section(json(section(""))), {"", R"({"parents": [], "fullid": ""})", {"parent_id"}});
}

TEST(NativeRecords, PluginRecordKeysInOrderAndSubtree) {
    NativeReader r;
    r.reader->_sequence_number = 4;
    // `logs` is there to be ignored: a plugin takes its log from `logfile`, with start 0 and size
    // -1. The result value 3 turns into the text "3", where a section would keep the number.
    Value node = json(R"({"type": "TaskPlugin", "name": "P1", "logfile": "P1.log", "testscript": "/p.py",
        "starttime": "2021-03-04 10:11:12", "stoptime": "2021-03-04 10:11:13", "runtime": 2,
        "result": {"value": 3}, "params": {"a": 1}, "extra": [1], "logs": {"file": "ignored"},
        "sections": [{"type": "TestCase", "name": "P1a", "starttime": "", "stoptime": "", "runtime": 0}]})");
    Value records = r.reader->_parse_top_level_plugin(node, json(kParent));
    ASSERT_EQ(records.size(), 2u);
    // The full id is "P1" and not "T1.P1", although a parent is given and fills parents and
    // parent_id. A plugin starts a new full id path, which its sub-tree continues.
    EXPECT_EQ(dump(records.as_list()[0]),
              R"({"start_time": "2021-03-04T10:11:12", "stop_time": "2021-03-04T10:11:13", "run_time": 2, )"
              R"("section_name": "P1", "section_id": "P1", "section_type": "taskplugin", "log_file": "P1.log", )"
              R"("log_start": 0, "log_size": -1, "result": "3", "result_reason": null, "result_data": null, )"
              R"("description": "", "parents": [1, 4], "parent_id": "4", "fullid": "P1", "source_file": "/p.py", )"
              R"("source_line": 0, "sequence_number": 5, "steps": [], "params": {"a": 1}, "extra": [1], "id": "5"})");
    // The child hangs under the plugin's record: number 5 joins the ancestry, [1, 4] becoming [1,
    // 4, 5], and the full id grows from "P1" to "P1.P1a". It carries `processors` even though the
    // node has none.
    expect_keys(records[1], {"", R"({"section_name": "P1a", "parent_id": "5", "parents": [1, 4, 5],
        "fullid": "P1.P1a", "sequence_number": 6, "processors": {}})", {}});
}

TEST(NativeRecords, PluginRecordCases) {
    const char* base = R"("type": "prejobplugin", "name": "J", "starttime": "", "stoptime": "", "runtime": 0)";
    // Two differences from a section: an empty result mapping still gives reason and data, both
    // null, and a plugin without a parent has parent_id null where a section has no such key. A
    // result value of null becomes the text "None". An empty `sections` list adds no records,
    // hence the single record expected below.
    const KeyCase cases[] = {
        {R"("result": {})", R"({"result": "", "result_reason": null, "result_data": null})", {}},
        {R"("result": "passed")", R"({"result": ""})", {"result_reason", "result_data"}},
        {R"("result": {"value": null})", R"({"result": "None"})", {}},
        {R"("id": "J-1")", R"({"section_id": "J-1", "fullid": "J-1", "parents": [], "parent_id": null})", {}},
        {R"("fullid": "job.J")", R"({"fullid": "job.J"})", {}},
        {R"("sections": [])", R"({"log_file": "", "source_file": "", "description": ""})", {"processors"}},
    };
    NativeReader r;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node);
        Value records = r.reader->_parse_top_level_plugin(json(std::string("{") + base + ", " + c.node + "}"));
        ASSERT_EQ(records.size(), 1u);
        expect_keys(records.as_list()[0], c);
    }
}

TEST(NativeRecords, ProcessorItemsAreRewrittenInPlace) {
    NativeReader r;
    r.reader->_sequence_number = 4;
    // The first item has an id, a result mapping and logs to convert; the second has a text result
    // and an empty logs mapping.
    Value list = json(R"([{"id": "X", "result": {"value": "ok", "reason": "r"}, "returned": 1, "type": "Cfg",
        "name": "n", "starttime": "2021-03-04 10:11:12", "logs": {"file": "f", "begin": 1, "size": 2}},
        {"type": "Ping", "name": "p", "result": "passed", "logs": {}}])");
    Value out = r.reader->_parse_processor(list, json(kParent));
    // The caller's own list comes back, so whoever holds the node sees the rewritten items without
    // storing the return value.
    EXPECT_TRUE(out.same_object(list));
    // The key order shows the rewriting: `id`, `result` and `returned` keep their places, `type`,
    // `name`, `starttime` and `logs` are gone, and new keys follow at the end. The old id "X"
    // moves to section_id before the counter's "5" takes its place. Absent times become empty
    // texts, where a section would raise an error.
    EXPECT_EQ(dump(list.as_list()[0]),
              R"({"id": "5", "result": "ok", "returned": 1, "start_time": "2021-03-04T10:11:12", "stop_time": "", )"
              R"("run_time": "", "log_file": "f", "log_start": 1, "log_size": 2, "parent_id": "4", "parents": [1, 4], )"
              R"("result_reason": "r", "result_data": null, "section_type": "cfg", "section_name": "n", )"
              R"("section_id": "X", "sequence_number": 5, "fullid": "T1.X"})");
    // An empty `logs` is not converted and stays in the item, and the text result is emptied
    // without a reason or data.
    EXPECT_EQ(dump(list[1]),
              R"({"result": "", "logs": {}, "start_time": "", "stop_time": "", "run_time": "", "parent_id": "4", )"
              R"("parents": [1, 4], "section_type": "ping", "section_name": "p", "section_id": "p", )"
              R"("sequence_number": 6, "id": "6", "fullid": "T1.p"})");

    // With nothing to rewrite no number may be taken, or all later ids would shift; the counter
    // stays at the 6 of the second item.
    for (const char* nothing : {"null", "[]"}) {
        SCOPED_TRACE(nothing);
        EXPECT_EQ(r.reader->_parse_processor(json(nothing), json(kParent)).size(), 0u);
        EXPECT_EQ(r.reader->_sequence_number, 6);
    }
    // Without a parent: empty ancestry, no parent_id, the item's own (empty) full id.
    Value lone = json(R"([{"name": "x", "logs": "TaskLog.y"}])");
    // The return value is dropped on purpose: the check reads `lone` itself. Logs given as text
    // stay as they are, and an item without a type gets an empty one.
    r.reader->_parse_processor(lone);
    EXPECT_EQ(dump(lone.as_list()[0]),
              R"({"logs": "TaskLog.y", "start_time": "", "stop_time": "", "run_time": "", "parents": [], )"
              R"("result": "", "section_type": "", "section_name": "x", "section_id": "x", "sequence_number": 7, )"
              R"("id": "7", "fullid": ""})");
}

TEST(NativeRecords, BuilderErrors) {
    NativeReader r;
    expect_error<runtime::KeyError>([&] { r.reader->_parse_section(json(R"({"type": "x", "name": "n", "stoptime": "", "runtime": 0})")); }, "'starttime'");
    // Logs need a file once they are a mapping with content. An xref without a file, by contrast,
    // falls back to an empty source_file.
    expect_error<runtime::KeyError>([&] { r.reader->_parse_section(json(section(R"("logs": {"begin": 1})"))); }, "'file'");
    expect_error<runtime::KeyError>([&] { r.reader->_parse_top_level_plugin(json(R"({"type": "x", "starttime": "", "stoptime": "", "runtime": 0})")); }, "'name'");
    EXPECT_THROW(r.reader->_parse_section(json(section(R"("type": 5)"))), runtime::TypeError);
    // Text is skipped for `logs` and `result` but is an error for `xref`, and so is null, although
    // an xref that is absent altogether is fine.
    EXPECT_THROW(r.reader->_parse_section(json(section(R"("xref": "x")"))), runtime::TypeError);
    EXPECT_THROW(r.reader->_parse_section(json(section(R"("xref": null)"))), runtime::TypeError);
    EXPECT_THROW(r.reader->_parse_processor(json(R"(["x"])")), runtime::TypeError);
    // Null passes as an empty list, but another value that is no list is an error.
    EXPECT_THROW(r.reader->_parse_processor(json("5")), runtime::TypeError);
    // An absent type is allowed for a processor, while a type that is no text is not.
    EXPECT_THROW(r.reader->_parse_processor(json(R"([{"type": 1}])")), runtime::TypeError);
}

}  // namespace
