#pragma once
// Builds the job runner's own results report ("results.json" / "results.yaml") with a chosen
// number of scripts and sections, optionally with task logs whose byte ranges the sections
// point into, so readers, archives, the web service and benchmarks all work on realistic data
// without committed fixtures.
//
// Shape of the report: {"report": {job keys, "summary", "tasks": [task...]}}; each task has
// `sections` test sections of type "TestCase", each with `steps` child sections of type "Step".
// With `with_logs`, each task writes its own task log "TaskLog.<task id>" in the task-log line
// format, and every section's `logs` gives the exact range of its lines in it; with `with_commands`
// each section's lines hold a command's banner and the device's raw output after it.
#include <filesystem>
#include <map>
#include <string>

#include "runtime/value/value.hpp"

namespace support {

struct NativeReportSpec {
    int scripts = 1;
    int sections = 3;        // sections directly under each task
    int steps = 0;           // child sections under each of those
    bool with_logs = false;  // task logs and `logs` ranges
    bool with_commands = false;  // with logs: each section runs a command on a device (its banner and output)
    bool with_xref = true;   // `xref` source references on sections
    std::string host = "korvex-host";  // the host name in task-log lines and in the report
    std::string job_name = "nightly";
};

struct NativeReport {
    runtime::Value document;                     // the whole document, "report" at its top
    std::map<std::string, std::string> task_logs;  // file name -> bytes (empty without logs)
};

NativeReport make_native_report(const NativeReportSpec& spec);

enum class ReportForm { Json, Yaml };

// The file name of a form: "results.json" or "results.yaml".
const char* report_file_name(ReportForm form);

// Block-style YAML 1.1 for a Value: texts double-quoted, date-times as plain timestamps, so a
// YAML 1.1 loader gives back the same Value. Recursive: for builder-sized data only.
std::string to_yaml(const runtime::Value& value);

// Gives every node of `document` with a type (a task, a section) an id of its own: its id followed
// by `tag`. A section's log is saved as /tmp/<its id>.log, a name any viewer on the machine may
// write too.
void tag_ids(runtime::Value& document, const std::string& tag);

// Writes the report in `form` and its task logs into `dir` (created when missing).
NativeReport write_native_report(const std::filesystem::path& dir, const NativeReportSpec& spec,
                                 ReportForm form);

}  // namespace support
