// One job with job-level plugins, a task with a task-level plugin, processors at several
// levels and nested sections, read from its JSON and its YAML form: the whole result mapping
// must come out exactly as written below.
#include "native_fixture.hpp"
#include "support/run_loop.hpp"

namespace {

using namespace native_test;

// The names are there to be traced in kExpected. The run 0000123456 becomes the result id with its
// leading zeros, while the four-digit 2021 is passed over. J1 has a pre and a post processor, but
// only J1y gets a record; T1x and S1x, the pre processors of a task and a section, do get one. J2
// has neither sections nor summary, so its script entry is a bare meta. P1 has no log file and J1a
// no result, and both come out as empty texts.
const char* kReportJson = R"({"report": {
  "name": "nightly", "id": "job-2021-0000123456", "submitter": "alice", "host": "exec-host",
  "starttime": "2021-03-04 10:00:00", "stoptime": "2021-03-04 11:00:00", "runtime": 3600.0,
  "summary": {"passed": 3},
  "plugins": {
    "pre": [{"name": "J1", "logfile": "J1.log", "type": "prejobplugin",
             "starttime": "2021-03-04 10:00:01", "stoptime": "2021-03-04 10:00:02", "runtime": 1,
             "summary": {"passed": 1},
             "processors": {"pre": [{"type": "Check", "name": "J1x"}], "post": [{"type": "Check", "name": "J1y"}]},
             "sections": [{"name": "J1a", "type": "TestCase",
                           "starttime": "2021-03-04 10:00:01", "stoptime": "2021-03-04 10:00:02", "runtime": 1}]}],
    "post": [{"name": "J2", "logfile": "J2.log", "type": "postjobplugin",
              "starttime": "2021-03-04 10:00:01", "stoptime": "2021-03-04 10:00:02", "runtime": 1}]},
  "tasks": [{"id": "T1", "name": "check", "testscript": "/scripts/check.py", "type": "Task",
             "logfile": "TaskLog.T1", "result": {"value": "passed"},
             "starttime": "2021-03-04 10:00:01", "stoptime": "2021-03-04 10:00:02", "runtime": 1,
             "summary": {"passed": 2, "failed": 1, "total": 3},
             "plugins": {"pre": [{"name": "P1", "type": "TaskPlugin",
                                  "starttime": "2021-03-04 10:00:01", "stoptime": "2021-03-04 10:00:02", "runtime": 1,
                                  "sections": [{"name": "P1a", "type": "TestCase",
                                                "starttime": "2021-03-04 10:00:01", "stoptime": "2021-03-04 10:00:02", "runtime": 1}]}]},
             "processors": {"pre": [{"type": "Check", "name": "T1x"}]},
             "sections": [
               {"name": "S1", "type": "TestCase", "result": {"value": "passed"},
                "logs": {"file": "TaskLog.T1", "begin": 0, "size": 100},
                "starttime": "2021-03-04 10:00:01", "stoptime": "2021-03-04 10:00:02", "runtime": 1,
                "processors": {"pre": [{"type": "Check", "name": "S1x"}], "post": [{"type": "Check", "name": "S1y"}]},
                "sections": [{"name": "S1a", "type": "Step",
                              "starttime": "2021-03-04 10:00:01", "stoptime": "2021-03-04 10:00:02", "runtime": 1}]},
               {"name": "S2", "type": "TestCase",
                "starttime": "2021-03-04 10:00:01", "stoptime": "2021-03-04 10:00:02", "runtime": 1}]}]
}})";

// The same report as the job runner writes it in YAML: times as plain timestamps, which load
// as date-time values and must come out as the same texts.
const char* kReportYaml = R"(report:
  name: nightly
  id: job-2021-0000123456
  submitter: alice
  host: exec-host
  starttime: 2021-03-04 10:00:00
  stoptime: 2021-03-04 11:00:00
  runtime: 3600.0
  summary:
    passed: 3
  plugins:
    pre:
    - name: J1
      logfile: J1.log
      type: prejobplugin
      starttime: 2021-03-04 10:00:01
      stoptime: 2021-03-04 10:00:02
      runtime: 1
      summary: {passed: 1}
      processors:
        pre: [{type: Check, name: J1x}]
        post: [{type: Check, name: J1y}]
      sections:
      - {name: J1a, type: TestCase, starttime: 2021-03-04 10:00:01, stoptime: 2021-03-04 10:00:02, runtime: 1}
    post:
    - {name: J2, logfile: J2.log, type: postjobplugin, starttime: 2021-03-04 10:00:01, stoptime: 2021-03-04 10:00:02, runtime: 1}
  tasks:
  - id: T1
    name: check
    testscript: /scripts/check.py
    type: Task
    logfile: TaskLog.T1
    result:
      value: passed
    starttime: 2021-03-04 10:00:01
    stoptime: 2021-03-04 10:00:02
    runtime: 1
    summary: {passed: 2, failed: 1, total: 3}
    plugins:
      pre:
      - name: P1
        type: TaskPlugin
        starttime: 2021-03-04 10:00:01
        stoptime: 2021-03-04 10:00:02
        runtime: 1
        sections:
        - {name: P1a, type: TestCase, starttime: 2021-03-04 10:00:01, stoptime: 2021-03-04 10:00:02, runtime: 1}
    processors:
      pre:
      - type: Check
        name: T1x
    sections:
    - name: S1
      type: TestCase
      result: {value: passed}
      logs: {file: TaskLog.T1, begin: 0, size: 100}
      starttime: 2021-03-04 10:00:01
      stoptime: 2021-03-04 10:00:02
      runtime: 1
      processors:
        pre: [{type: Check, name: S1x}]
        post: [{type: Check, name: S1y}]
      sections:
      - {name: S1a, type: Step, starttime: 2021-03-04 10:00:01, stoptime: 2021-03-04 10:00:02, runtime: 1}
    - {name: S2, type: TestCase, starttime: 2021-03-04 10:00:01, stoptime: 2021-03-04 10:00:02, runtime: 1}
)";

// A piece of JSON that the compiler joins to the raw strings around it, so the commas next to it
// are written at the place of use. Both a text with a blank and a YAML timestamp must come out
// with a T between date and time.
#define TIMES R"("start_time": "2021-03-04T10:00:01", "stop_time": "2021-03-04T10:00:02", "run_time": 1)"
// The processor items carry no times. Their records still have the three keys, with an empty text
// even for run_time, which is a number elsewhere.
#define NO_TIMES R"("start_time": "", "stop_time": "", "run_time": "")"
// The # operator turns the arguments into text, so each must be a plain number: COUNTS(2, 1, 3)
// gives pass 2, fail 1 and the total 3 twice, as total_tasks and applicable_tasks. The other
// counters are fixed at 0, and success_rate is 0 even with passes. The report need not state a
// total: {passed: 3} at job level gives 3.
#define COUNTS(pass, fail, total)                                                                          \
    R"({"pass": )" #pass R"(, "passx": 0, "fail": )" #fail R"(, "skip": 0, "unknown": 0, "block": 0, )" \
    R"("abort": 0, "error": 0, "success_rate": 0, "never_run": 0, "total_tasks": )" #total               \
    R"(, "applicable_tasks": )" #total "}"

// Line breaks and blanks do not matter, as the text is loaded and dumped again before the
// comparison, but the order of keys does, and it differs between kinds of record. One counter
// numbers the records through the whole job, depth first: 1 to 3 under J1, 4 to 12 under T1. Below
// a node come pre plugins, pre processors, sections, then post processors, as in S1 8, S1x 9, S1a
// 10, S1y 11. The parents list holds numbers, while parent_id and id are texts.
const char* kExpected = R"({
"meta": {"suite_name": "nightly", "result_id": "0000123456", "result_format": "yaml", "submitter": "alice",
  "user": "", "testbed": null, "run_time": 3600.0, "start_time": "2021-03-04T10:00:00",
  "stop_time": "2021-03-04T11:00:00", "tovk_tree": "", "exec_host": "exec-host", "extra": null, "job": "nightly",
  "result": "", "jobfile": "", "archive_location": "/data/results/job.zip", "totaltasks": null,
  "related_id": "N/A", "component": null, "branch": null, "image": null, "release": null, "label": null,
  "request_id": null, "backend": null, "created_by": "", "meta_info": {}},
"summary": )" COUNTS(3, 0, 3) R"(,
"scripts": [
 {"meta": {"task_id": "J1", "name": "J1.log", "path": ""},
  "sections": [
   {)" TIMES R"(, "section_name": "J1", "section_id": "J1", "section_type": "prejobplugin", "log_file": "J1.log",
    "log_start": 0, "log_size": -1, "result": "", "description": "", "parents": [], "parent_id": null,
    "fullid": "J1", "source_file": "", "source_line": 0, "sequence_number": 1, "steps": [], "params": null,
    "extra": null, "id": "1"},
   {"result": "", )" TIMES R"(, "description": "", "parents": [1], "details": null, "extra": null,
    "section_type": "testcase", "section_id": "J1a", "section_name": "J1a", "fullid": "J1.J1a", "parent_id": "1",
    "sequence_number": 2, "id": "2", "processors": {}},
   {)" NO_TIMES R"(, "parent_id": "1", "parents": [1], "result": "", "section_type": "check",
    "section_name": "J1y", "section_id": "J1y", "sequence_number": 3, "id": "3", "fullid": "J1.J1y"}],
  "summary": )" COUNTS(1, 0, 1) R"(},
 {"meta": {"task_id": "T1", "name": "check.py", "path": "/scripts"},
  "sections": [
   {)" TIMES R"(, "section_name": "check", "section_id": "T1", "section_type": "testscript",
    "log_file": "TaskLog.T1", "log_start": 0, "log_size": -1, "result": "passed", "result_reason": null,
    "result_data": null, "description": "", "parent_id": null, "parents": [], "fullid": "T1",
    "source_file": "/scripts/check.py", "source_line": 0, "sequence_number": 4, "id": "4", "params": null,
    "extra": null, "processors": {}},
   {)" TIMES R"(, "section_name": "P1", "section_id": "P1", "section_type": "taskplugin", "log_file": "",
    "log_start": 0, "log_size": -1, "result": "", "description": "", "parents": [4], "parent_id": "4",
    "fullid": "P1", "source_file": "", "source_line": 0, "sequence_number": 5, "steps": [], "params": null,
    "extra": null, "id": "5"},
   {"result": "", )" TIMES R"(, "description": "", "parents": [4, 5], "details": null, "extra": null,
    "section_type": "testcase", "section_id": "P1a", "section_name": "P1a", "fullid": "P1.P1a", "parent_id": "5",
    "sequence_number": 6, "id": "6", "processors": {}},
   {)" NO_TIMES R"(, "parent_id": "4", "parents": [4], "result": "", "section_type": "check",
    "section_name": "T1x", "section_id": "T1x", "sequence_number": 7, "id": "7", "fullid": "T1.T1x"},
   {"result": "passed", "result_reason": null, "result_data": null, "log_file": "TaskLog.T1", "log_start": 0,
    "log_size": 100, )" TIMES R"(, "description": "", "parents": [4], "details": null, "extra": null,
    "section_type": "testcase", "section_id": "S1", "section_name": "S1", "fullid": "T1.S1", "parent_id": "4",
    "sequence_number": 8, "id": "8", "processors": {}},
   {)" NO_TIMES R"(, "parent_id": "8", "parents": [4, 8], "result": "", "section_type": "check",
    "section_name": "S1x", "section_id": "S1x", "sequence_number": 9, "id": "9", "fullid": "T1.S1.S1x"},
   {"result": "", )" TIMES R"(, "description": "", "parents": [4, 8], "details": null, "extra": null,
    "section_type": "step", "section_id": "S1a", "section_name": "S1a", "fullid": "T1.S1.S1a", "parent_id": "8",
    "sequence_number": 10, "id": "10", "processors": {}},
   {)" NO_TIMES R"(, "parent_id": "8", "parents": [4, 8], "result": "", "section_type": "check",
    "section_name": "S1y", "section_id": "S1y", "sequence_number": 11, "id": "11", "fullid": "T1.S1.S1y"},
   {"result": "", )" TIMES R"(, "description": "", "parents": [4], "details": null, "extra": null,
    "section_type": "testcase", "section_id": "S2", "section_name": "S2", "fullid": "T1.S2", "parent_id": "4",
    "sequence_number": 12, "id": "12", "processors": {}}],
  "summary": )" COUNTS(2, 1, 3) R"(},
 {"meta": {"task_id": "J2", "name": "J2.log", "path": ""}}]
})";

// One form of the report; the file name decides which loader reads the text.
struct Form {
    const char* file;
    const char* text;
};

class NativeGolden : public ::testing::TestWithParam<Form> {};

// Both forms share one body and one expected text, so a value that only one loader types
// differently shows up as a mismatch, for instance a YAML timestamp left as a date-time.
TEST_P(NativeGolden, WholeResultMapping) {
    NativeReader r;
    r.dir.write(GetParam().file, GetParam().text);
    auto parsed = support::run_loop(r.reader->parse());
    // The parse resolves to the reader itself, not to a copy, so the checks below can go through
    // r.reader.
    EXPECT_EQ(parsed.get(), r.reader.get());
    // Full ids show where a path restarts: S1a under S1 under T1 is T1.S1.S1a, but a plugin starts
    // its own path, so P1 below T1 is just P1 and its section P1.P1a, though their parents still
    // run through record 4.
    EXPECT_EQ(dump(r.reader->results), dump(json(kExpected)));

    // The index holds every record under its id, the views over the very record maps.
    ASSERT_TRUE(r.reader->sections_dict);
    // J1 gives 3 records, T1 gives 9 and J2 none, which makes 12.
    EXPECT_EQ(r.reader->sections_dict->size(), 12u);
    // Id 7 is T1x, the fourth record of the second script after 4, 5 and 6, hence scripts[1] and
    // sections[3].
    auto view = r.reader->get_section("7");
    ASSERT_TRUE(view);
    // Identity is checked, not equality: with a copy in the index, a change made through the view
    // would not reach the results.
    EXPECT_TRUE(view->data.same_object(r.reader->results.at("scripts")[1].at("sections")[3]));
}

// GoogleTest does not accept a dot in a parameter name, so the file name itself will not do. The
// prefix "results." is eight characters long, which makes index 8 the first letter of the ending:
// j for JSON, y for YAML.
INSTANTIATE_TEST_SUITE_P(Forms, NativeGolden,
                         ::testing::Values(Form{"results.json", kReportJson}, Form{"results.yaml", kReportYaml}),
                         [](const auto& info) { return std::string(info.param.file[8] == 'j' ? "Json" : "Yaml"); });

}  // namespace
