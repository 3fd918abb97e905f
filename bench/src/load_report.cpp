// Native report loading: generates a report of many sections in JSON and YAML form, and loads
// one file into Value, printing wall time and peak RSS. Driven by bench/load_report, which runs
// the same loads with Python's C loaders beside it.
//
//   bench-load_report generate DIR SECTIONS   writes DIR/results.json and DIR/results.yaml
//   bench-load_report load FILE               prints "<CPU seconds> <peak RSS in KiB>"
// CPU time of the process rather than wall time: the machine may be shared, and both sides are
// single-threaded loads.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "measure.hpp"
#include "runtime/json/json.hpp"
#include "runtime/text/format.hpp"
#include "runtime/yaml/yaml.hpp"

namespace {

using runtime::text::format;

constexpr int kSectionsPerTask = 1000;

// One section node as both forms write it; times are plain timestamps in YAML.
void write_section(std::string& json, std::string& yaml, int task, int n, bool last) {
    std::string id = format("task{}.section_{}", task, n);
    int begin = n * 4096;
    const char* result = n % 7 ? "passed" : "failed";
    json += format(R"({"type": "TestSection", "id": "{}", "name": "section {}", "result": {"value": "{}", )"
                   R"("reason": null}, "starttime": "2021-03-04 10:11:12.{}", "stoptime": "2021-03-04 10:11:13", )"
                   R"("runtime": {}.25, "logs": {"file": "TaskLog.task{}", "begin": {}, "size": 4096}, )"
                   R"("xref": {"file": "/src/tests/test_{}.py", "line": {}}, "sections": []})",
                   id, n, result, 100000 + n % 900000, n % 60, task, begin, task, n % 500 + 1);
    if (!last) json += ", ";
    yaml += format("    - type: TestSection\n      id: {}\n      name: section {}\n      result:\n"
                   "        value: {}\n        reason: null\n      starttime: 2021-03-04 10:11:12.{}\n"
                   "      stoptime: 2021-03-04 10:11:13\n      runtime: {}.25\n      logs:\n"
                   "        file: TaskLog.task{}\n        begin: {}\n        size: 4096\n      xref:\n"
                   "        file: /src/tests/test_{}.py\n        line: {}\n      sections: []\n",
                   id, n, result, 100000 + n % 900000, n % 60, task, begin, task, n % 500 + 1);
}

int generate(const std::string& dir, int sections) {
    std::string json = R"({"report": {"id": "job-123456789", "name": "bench", "starttime": "2021-03-04 10:00:00", )"
                       R"("summary": {"total": )" + std::to_string(sections) + R"(}, "tasks": [)";
    std::string yaml = "report:\n  id: job-123456789\n  name: bench\n  starttime: 2021-03-04 10:00:00\n"
                       "  summary:\n    total: " + std::to_string(sections) + "\n  tasks:\n";
    int tasks = (sections + kSectionsPerTask - 1) / kSectionsPerTask;
    for (int t = 0; t < tasks; ++t) {
        json += format(R"({"id": "task{}", "name": "task {}", "sections": [)", t, t);
        yaml += format("  - id: task{}\n    name: task {}\n    sections:\n", t, t);
        int count = std::min(kSectionsPerTask, sections - t * kSectionsPerTask);
        for (int n = 0; n < count; ++n) write_section(json, yaml, t, n, n + 1 == count);
        json += t + 1 == tasks ? "]}" : "]}, ";
    }
    json += "]}}";
    std::ofstream(dir + "/results.json") << json;
    std::ofstream(dir + "/results.yaml") << yaml;
    return 0;
}

int load(const std::string& path) {
    double start = bench::cpu_seconds();
    runtime::Value doc = path.ends_with(".json") ? runtime::json::load_file(path) : runtime::yaml::load_file(path);
    double seconds = bench::cpu_seconds() - start;
    if (!doc.at("report").at("tasks").is_list()) return 1;
    std::printf("%.3f %ld\n", seconds, bench::peak_rss_kb());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "generate" && argc == 4) return generate(argv[2], std::atoi(argv[3]));
    if (mode == "load" && argc == 3) return load(argv[2]);
    std::fprintf(stderr, "usage: %s generate DIR SECTIONS | load FILE\n", argv[0]);
    return 2;
}
