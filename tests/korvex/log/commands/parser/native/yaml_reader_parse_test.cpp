/*
 * Runs whole parses over report files in a temporary directory and checks what the reader picks,
 * keeps and refuses. The tests write results.json or results.yaml, drive parse() to its end on a
 * run loop, then look at the meta, the scripts, the whole results or single records by id. They
 * also cover the loaders alone, numbers JSON cannot hold, registration, log byte ranges, and
 * reports nested or aliased beyond the limits. The last test checks that both forms give one
 * model.
 */
#include <algorithm>
#include <fstream>
#include <iterator>

#include "korvex/log/commands/parser/core/parser.hpp"
#include "native_fixture.hpp"
#include "support/native_report.hpp"
#include "support/run_loop.hpp"
#include "runtime/text/format.hpp"

namespace {

using namespace native_test;
namespace parser = korvex::log::commands::parser;

// The text is JSON, which the YAML loader reads as well, so the same helper can fill either file.
std::string report_named(const std::string& name) {
    return R"({"report": {"name": ")" + name +
           R"(", "id": "123456", "submitter": "s", "runtime": 1, "starttime": "", "stoptime": "", "summary": {}}})";
}

// Gives the error as kind and message in one text, or "no error". An exception that is not a
// runtime::Error passes through and fails the calling test.
std::string parse_error(NativeReader& r) {
    try {
        support::run_loop(r.reader->parse());
    } catch (const runtime::Error& e) {
        return std::string(e.kind()) + ": " + e.what();
    }
    return "no error";
}

TEST(NativeParse, ChoiceOfFile) {
    {
        NativeReader r;
        r.dir.write("results.json", report_named("from-json"));
        r.dir.write("results.yaml", report_named("from-yaml"));
        // With both files present the JSON one is read. The result_format is "yaml" even then, so
        // it does not tell which file was used.
        support::run_loop(r.reader->parse());
        EXPECT_EQ(dump(r.reader->meta.at("job")), R"("from-json")");
        EXPECT_EQ(dump(r.reader->meta.at("result_format")), R"("yaml")");
    }
    {
        NativeReader r;
        // The quotes round 123456 matter: without them YAML loads a number, and a number as id
        // raises a TypeError.
        r.dir.write("results.yaml", "report:\n  name: from-yaml\n  id: '123456'\n  submitter: s\n  runtime: 1\n"
                                    "  starttime: ''\n  stoptime: ''\n  summary: {}\n");
        support::run_loop(r.reader->parse());
        EXPECT_EQ(dump(r.reader->meta.at("job")), R"("from-yaml")");
        EXPECT_EQ(dump(r.reader->scripts), "[]");
    }
    {
        NativeReader r;
        EXPECT_EQ(parse_error(r), "FileNotFoundError: Cannot find results.json or reuslts.yaml");
    }
    {
        // A broken JSON report is not passed over for the YAML one beside it.
        NativeReader r;
        r.dir.write("results.json", "{\"report\": ");
        r.dir.write("results.yaml", report_named("from-yaml"));
        EXPECT_THROW(support::run_loop(r.reader->parse()), runtime::ValueError);
    }
}

// One reader is used throughout while the files are rewritten under it, so a loader call has to
// read its file again.
TEST(NativeParse, Loaders) {
    NativeReader r;
    r.dir.write("results.json", R"({"other": 1, "report": {"a": [1]}})");
    EXPECT_EQ(dump(r.reader->get_json_data()), R"({"a": [1]})");

    r.dir.write("results.json", R"({"other": 1})");
    // Without a "report" key the loader gives an empty mapping, a new one per call, so filling one
    // cannot show up in the other.
    Value first = r.reader->get_json_data();
    Value second = r.reader->get_json_data();
    EXPECT_EQ(dump(first), "{}");
    EXPECT_FALSE(first.same_object(second));

    // A "report" key with no value is present but null, and the null is passed on instead of an
    // empty mapping.
    r.dir.write("results.yaml", "report:\n");
    EXPECT_TRUE(r.reader->get_yaml_data().is_null());

    // A document that is not a mapping at the top is refused. An empty YAML file loads as null and
    // falls under the same rule.
    r.dir.write("results.json", "[1]");
    EXPECT_THROW(r.reader->get_json_data(), runtime::TypeError);
    r.dir.write("results.yaml", "");
    EXPECT_THROW(r.reader->get_yaml_data(), runtime::TypeError);
}

TEST(NativeParse, NonFiniteNumbersOpenAndAreWrittenAsNull) {
    NativeReader r;
    std::string text = runtime::json::dumps(support::make_native_report({.sections = 2}).document);
    // Every section ran for NaN seconds, the first one for ever.
    const std::string ran = R"("runtime": 600.0)";
    // If the builder wrote the runtime some other way, find would give npos and the replace below
    // would throw; this check names the cause first.
    ASSERT_NE(text.find(ran), std::string::npos);
    text.replace(text.find(ran), ran.size(), R"("runtime": Infinity)");
    // The loop ends because the replacement no longer contains the searched text.
    for (size_t at; (at = text.find(ran)) != std::string::npos;) text.replace(at, ran.size(), R"("runtime": NaN)");
    r.dir.write("results.json", text);
    support::run_loop(r.reader->parse());
    std::string all = dump(r.reader->results);
    EXPECT_EQ(all.find("NaN"), std::string::npos);
    EXPECT_EQ(all.find("Infinity"), std::string::npos);
    EXPECT_NO_THROW(runtime::json::loads(all));
    // Id 1 is the script's own record, so 2 is the first section, the one given Infinity.
    auto section = r.reader->get_section("2");
    ASSERT_TRUE(section);
    EXPECT_EQ(dump(section->data.at("run_time")), "null");
}

TEST(NativeParse, RegisteredForBothFileNames) {
    parser::init();
    const auto& entries = parser::FILE2PARSER();
    for (const char* name : {"results.json", "results.yaml"}) {
        SCOPED_TRACE(name);
        auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.file_name == name; });
        ASSERT_NE(it, entries.end());
        NativeReader r;
        EXPECT_TRUE(std::dynamic_pointer_cast<YamlResultParser>(it->make(r.archive, {})));
    }
}

TEST(NativeParse, BuilderReportRoundTrip) {
    for (auto form : {support::ReportForm::Json, support::ReportForm::Yaml}) {
        SCOPED_TRACE(support::report_file_name(form));
        NativeReader r;
        support::write_native_report(r.dir.path(), {.scripts = 2, .sections = 3, .steps = 2, .with_logs = true}, form);
        support::run_loop(r.reader->parse());
        // Each script: its record and 3 sections of 1 + 2 steps.
        EXPECT_EQ(r.reader->sections_dict->size(), 2u * (1 + 3 * 3));
        // Numbering is depth first: 1 is the first script, 2 its first section and 3 that
        // section's first step, so the parents are [1, 2].
        auto step = r.reader->get_section("3");
        ASSERT_TRUE(step);
        EXPECT_EQ(dump(step->data.at("section_type")), R"("step")");
        EXPECT_EQ(dump(step->data.at("parents")), "[1, 2]");
        EXPECT_EQ(dump(r.reader->meta.at("exec_host")), R"("korvex-host")");
        // The byte range given to a step holds exactly its own task-log lines.
        std::ifstream log(r.dir.path() / step->data.at("log_file").as_text(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes.substr(static_cast<size_t>(step->data.at("log_start").as_int()),
                               static_cast<size_t>(step->data.at("log_size").as_int())),
                  "3: korvex-host: 2021-03-04T10:11:12: %KORVEX-6-INFO: %[pid=4242][pname=MainProcess]: "
                  "Starting section testcase_1.step_1\n"
                  "4: korvex-host: 2021-03-04T10:11:12: %KORVEX-6-INFO: %[pid=4242][pname=MainProcess]: "
                  "The result of section testcase_1.step_1 is => PASSED\n");
    }
}

// A task whose section tree nests `depth` sections, as one line of JSON (also valid YAML).
std::string nested_report(int depth) {
    // Depth 2 gives two openings and then two closings, the inner section holding an empty list.
    // The task around them is not counted, so `depth` is the number of section levels alone.
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
        open += R"({"type": "TestCase", "name": "s", "starttime": "", "stoptime": "", "runtime": 0, "sections": [)";
        close += "]}";
    }
    return R"({"report": {"name": "n", "id": "123456", "submitter": "s", "runtime": 1, "starttime": "",
        "stoptime": "", "summary": {}, "tasks": [{"id": "T", "name": "t", "type": "Task", "summary": {},
        "sections": [)" + open + close + "]}]}}";
}

TEST(NativeParse, HostileReportsEndInOrdinaryErrors) {
    const std::string too_deep = "ValueError: results report nests sections deeper than 256 levels";
    const std::string repeated = "ValueError: results report reaches the same node twice (repeated alias)";
    // Each level of a YAML alias bomb doubles the tree the walk would see.
    std::string bomb = "bomb:\n  - &n0 {type: TestCase, name: s, starttime: '', stoptime: '', runtime: 0}\n";
    // n1 names n0 twice, n2 names n1 twice, and so on, so 41 short lines stand for 2^40, about 1.1
    // million million, visits to n0. The anchors are written before the report because an alias
    // may only refer to an anchor already seen.
    for (int i = 1; i <= 40; ++i)
        bomb += runtime::text::format("  - &n{} {type: TestCase, name: s, starttime: '', stoptime: '', runtime: 0, "
                                      "sections: [*n{}, *n{}]}\n", i, i - 1, i - 1);
    bomb += "report: {name: n, id: '123456', submitter: s, runtime: 1, starttime: '', stoptime: '', summary: {},\n"
            "  tasks: [{id: T, name: t, type: Task, summary: {}, sections: [*n40]}]}\n";
    struct Case {
        const char* what;
        const char* file;
        std::string text;
        std::string error;  // empty: any ordinary error
    };
    // The depth limit is met from both sides: 256 levels parse, 257 give the depth error. At
    // 10,000 levels the wording of the error is left open. In the last case two entries of one
    // list are the same node, which is refused although the tree is tiny and has no cycle.
    const Case cases[] = {
        {"10,000 nested sections, JSON", "results.json", nested_report(10000), ""},
        {"10,000 nested sections, YAML", "results.yaml", nested_report(10000), ""},
        {"one level deeper than the walk follows", "results.json", nested_report(257), too_deep},
        {"as deep as the walk follows", "results.yaml", nested_report(256), "no error"},
        {"alias bomb through the section tree", "results.yaml", bomb, ""},
        {"one section reached twice", "results.yaml",
         "s: &s {type: TestCase, name: s, starttime: '', stoptime: '', runtime: 0}\n"
         "report: {name: n, id: '123456', submitter: s, runtime: 1, starttime: '', stoptime: '', summary: {},\n"
         "  tasks: [{id: T, name: t, type: Task, summary: {}, sections: [*s, *s]}]}\n",
         repeated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NativeReader r;
        r.dir.write(c.file, c.text);
        std::string error = parse_error(r);
        if (c.error.empty())
            EXPECT_NE(error, "no error");
        else
            EXPECT_EQ(error, c.error);
    }
}

}  // namespace

namespace {

// A report whose nodes use one value for two record keys (a name standing for the id, a full id
// made from the parent's), rewrite processor items in place and share nothing.
constexpr const char* kMixedReport = R"({"report": {"name": "job", "id": "123456", "submitter": "s",
  "runtime": 1, "starttime": "2021-03-04 10:11:12", "stoptime": "", "summary": {"passed": 2},
  "tasks": [{"id": "T1", "name": "t1", "type": "Task", "logfile": "TaskLog.T1", "starttime": "",
    "stoptime": "", "runtime": 0, "summary": {"passed": 2}, "result": {"value": "passed"},
    "sections": [{"type": "TestCase", "name": "tc", "starttime": "2021-03-04 10:11:12",
      "stoptime": "2021-03-04 10:11:13", "runtime": 1.5, "description": "d",
      "result": {"value": "failed", "reason": "r", "data": {"k": [1, 2]}},
      "logs": {"file": "TaskLog.T1", "begin": 3, "size": 9},
      "xref": {"file": "/s.py", "line": 7, "source_hash": "h", "git": {"c": "x"}},
      "extra": {"e": 1}, "details": ["d1"],
      "processors": {"pre": [{"name": "p", "type": "Setup", "starttime": "2021-03-04 10:11:12",
        "logs": {"file": "TaskLog.T1", "begin": 1, "size": 2}, "result": {"value": "passed"}}]},
      "sections": [{"type": "Step", "name": "st", "id": "ST", "fullid": "own.full",
        "starttime": "", "stoptime": "", "runtime": 0}]}]}]}})";

// The model as the answers show it: the result mapping and each view's window.
std::string model_of(YamlResultParser& reader) {
    // The directory part of a log path is cut off, as two readers work in different temporary
    // directories. With no slash, rfind gives npos, and npos + 1 wraps to 0, so the whole text is
    // kept.
    std::string out = runtime::json::dumps(reader.results);
    for (const auto& view : reader.sections_dict->views())
        out += runtime::text::format("\n{} {} {}", view->logfile.substr(view->logfile.rfind('/') + 1),
                                     view->log_start, view->log_size);
    return out;
}

}  // namespace

TEST(NativeParse, JsonAndYamlFormsGiveTheSameModel) {
    // The JSON form and the YAML form without aliases give their values up to the records; a
    // YAML form with an alias (here an unrelated one) has them copied.
    Value document = json(kMixedReport);
    NativeReader from_json;
    from_json.dir.write("results.json", runtime::json::dumps(document));
    support::run_loop(from_json.reader->parse());
    const std::string model = model_of(*from_json.reader);
    for (const char* tail : {"", "other: &a 1\nsame: *a\n"}) {
        SCOPED_TRACE(tail);
        NativeReader from_yaml;
        from_yaml.dir.write("results.yaml", support::to_yaml(document) + tail);
        support::run_loop(from_yaml.reader->parse());
        EXPECT_EQ(model, model_of(*from_yaml.reader));
    }
    // Equal models could still both be wrong, so single fields are checked too. The section has no
    // id, so its name fills both section_id and section_name and ends the full id T1.tc; giving
    // the name away to the first key would leave the others without it.
    auto section = from_json.reader->get_section("2");
    ASSERT_TRUE(section);
    EXPECT_EQ(dump(section->data.at("section_id")), R"("tc")");
    EXPECT_EQ(dump(section->data.at("section_name")), R"("tc")");
    EXPECT_EQ(dump(section->data.at("fullid")), R"("T1.tc")");
    EXPECT_EQ(dump(section->data.at("result_data")), R"({"k": [1, 2]})");
    // The records are T1 as 1, tc as 2, the processor p as 3 and st as 4. A full id given in the
    // report is kept as it stands, not built from the parent's.
    EXPECT_EQ(dump(from_json.reader->get_section("4")->data.at("fullid")), R"("own.full")");
}
