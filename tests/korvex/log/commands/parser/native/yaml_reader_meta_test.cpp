/*
 * Checks how the job-level fields of a report become the meta mapping: which keys appear, in what
 * order, with which defaults, and which reports are refused. The helpers build a small report text
 * and run only the job-info step of a reader on it, without a report file or a full parse, then
 * hand back the meta entry of the results. One test compares a full mapping as text, another only
 * chosen keys of sparse reports, and the last checks that missing or wrongly typed fields raise.
 */
#include "native_fixture.hpp"

namespace {

using namespace native_test;
using korvex::log::commands::parser::ParserOptions;

// A report with the required job keys, plus `extra` spliced in.
std::string report(const std::string& extra) {
    // `extra` comes last so that it can override a required key: of a repeated key the later value
    // counts, which is how a test sets a real starttime or a number as id. The comma is added only
    // when there is something to splice.
    return R"({"name": "n", "id": "x-123456", "submitter": "s", "runtime": 1, "starttime": "", "stoptime": "")" +
           (extra.empty() ? "" : ", " + extra) + "}";
}

// The text is the inner report mapping, without the outer "report" key, because _parse_job_info
// takes it already unwrapped. A second reader is made over the fixture's archive since options are
// given at construction.
Value meta_of(const std::string& report_json, ParserOptions options = {}) {
    NativeReader r;
    auto reader = std::make_shared<YamlResultParser>(r.archive, std::move(options));
    reader->_parse_job_info(json(report_json));
    return reader->results.at("meta");
}

TEST(NativeMeta, EveryKeyInOrder) {
    Value meta = meta_of(report(R"("suite_name": "suite", "user": "u", "korvexpath": "/opt/k", "host": "h",
        "extra": {"testbed": "tb", "component": "c", "branch": "b", "image": "i", "release": "r", "label": "l",
                  "request_id": "q", "backend": "k"},
        "result": {"value": "passed", "reason": "why", "data": [1]}, "jobfile": "job.py", "jobfile_hash": "abc",
        "job_type": "regression", "totaltasks": 4, "xref": {"git": {"sha": "1"}}, "starttime": "2021-03-04 10:11:12")"),
                         ParserOptions{.related_id = "rel", .created_by = "me"});
    EXPECT_EQ(dump(meta),
              R"({"suite_name": "suite", "result_id": "123456", "result_format": "yaml", "submitter": "s", )"
              R"("user": "u", "testbed": "tb", "run_time": 1, "start_time": "2021-03-04T10:11:12", "stop_time": "", )"
              R"("tovk_tree": "/opt/k", "exec_host": "h", "extra": {"testbed": "tb", "component": "c", "branch": "b", )"
              R"("image": "i", "release": "r", "label": "l", "request_id": "q", "backend": "k"}, "job": "n", )"
              R"("result": "passed", "result_reason": "why", "result_data": [1], "jobfile": "job.py", )"
              R"("jobfile_hash": "abc", "job_type": "regression", "archive_location": "/data/results/job.zip", )"
              R"("totaltasks": 4, "related_id": "rel", "component": "c", "branch": "b", "image": "i", "release": "r", )"
              R"("label": "l", "request_id": "q", "backend": "k", "created_by": "me", "meta_info": {}, )"
              R"("git_info": {"sha": "1"}})");
}

TEST(NativeMeta, Cases) {
    struct Case {
        std::string report;
        ParserOptions options;
        const char* want;  // keys compared
        std::vector<const char*> absent;
    };
    // A missing field and a null one differ: host left out gives "", host null gives null. A
    // result that is a plain text counts as none, while an empty mapping still adds a null reason
    // and null data. The result_id option stands in for a missing id. When the report has an extra
    // mapping, the component and branch options do not fill its gaps. Empty or zero jobfile_hash
    // and job_type, and an empty git mapping, leave their keys out.
    const Case cases[] = {
        {report(""), {}, R"({"suite_name": "n", "result_id": "123456", "result": "", "extra": null, "testbed": null,
            "component": null, "branch": null, "image": null, "release": null, "label": null, "request_id": null,
            "backend": null, "user": "", "tovk_tree": "", "exec_host": "", "jobfile": "", "totaltasks": null})",
         {"result_reason", "result_data", "jobfile_hash", "job_type", "git_info"}},
        {R"({"name": "n", "submitter": "s", "runtime": 1, "starttime": "", "stoptime": ""})",
         {.result_id = "LOG0000001"}, R"({"result_id": "LOG0000001"})", {}},
        {report(R"("result": "passed")"), {}, R"({"result": ""})", {"result_reason", "result_data"}},
        {report(R"("result": {})"), {}, R"({"result": "", "result_reason": null, "result_data": null})", {}},
        {report(R"("result": {"value": 3})"), {}, R"({"result": "3"})", {}},
        {report(R"("jobfile_hash": "", "job_type": 0)"), {}, "{}", {"jobfile_hash", "job_type"}},
        {report(R"("extra": {"testbed": "tb"})"), {.component = "C", .branch = "B"},
         R"({"component": null, "branch": null, "testbed": "tb"})", {}},
        {report(R"("xref": {"git": {}})"), {}, "{}", {"git_info"}},
        {report(R"("host": null, "user": null)"), {}, R"({"exec_host": null, "user": null})", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        Value meta = meta_of(c.report, c.options);
        const Value want = json(c.want);
        for (const auto& [key, value] : want.as_map()) {
            SCOPED_TRACE(key);
            ASSERT_TRUE(meta.contains(key));
            EXPECT_EQ(dump(meta.at(key)), dump(value));
        }
        for (const char* key : c.absent) EXPECT_FALSE(meta.contains(key)) << key;
    }
    // Without git_info the job meta ends with meta_info.
    Value meta = meta_of(report(""));
    EXPECT_EQ(std::prev(meta.as_map().end())->first, "meta_info");
}

TEST(NativeMeta, Errors) {
    // Each report lacks one key, and the error text is that key in quotes. A missing id is an
    // error here because no result_id option is set, and suite_name does not stand in for name.
    const std::pair<std::string, const char*> missing[] = {
        {R"({"suite_name": "s", "id": "1", "submitter": "s", "runtime": 1, "starttime": "", "stoptime": ""})", "'name'"},
        {R"({"name": "n", "submitter": "s", "runtime": 1, "starttime": "", "stoptime": ""})", "'id'"},
        {R"({"name": "n", "id": "1", "runtime": 1, "starttime": "", "stoptime": ""})", "'submitter'"},
        {R"({"name": "n", "id": "1", "submitter": "s", "starttime": "", "stoptime": ""})", "'runtime'"},
    };
    for (const auto& [text, key] : missing) {
        SCOPED_TRACE(text);
        NativeReader r;
        // Named capture: clang before 16 cannot capture a structured binding.
        expect_error<runtime::KeyError>([&, &text = text] { r.reader->_parse_job_info(json(text)); }, key);
        // A failure must leave no half-built meta behind in the results.
        EXPECT_FALSE(r.reader->results.contains("meta"));
    }
    // Leaving out extra or xref is accepted, but a null is not taken as left out.
    for (const char* bad : {R"("extra": null)", R"("xref": null)", R"("extra": "x")", R"("id": 123456)"}) {
        SCOPED_TRACE(bad);
        NativeReader r;
        EXPECT_THROW(r.reader->_parse_job_info(json(report(bad))), runtime::TypeError);
    }
}

}  // namespace
