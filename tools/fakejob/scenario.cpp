// Scenario files: a JSON object {"name": ..., "steps": [...]} or a bare list of steps.
#include "fakejob.hpp"
#include "runtime/error.hpp"
#include "runtime/json/json.hpp"

namespace fakejob {

using runtime::Map;

namespace {

// Supplies the list of step maps that the job plays in order, read from a JSON file or taken from
// a built-in demo. Steps from a file are checked before the run begins, so a misspelt op or a
// number given as text stops the program before its socket exists. The op list must match the
// branches of Job::run_step: an op missing here is refused at load, and one missing there fails
// when its turn comes.
const char* const kOps[] = {"start_task", "stop_task", "start_section", "stop_section", "start_step", "stop_step",
                            "log",        "sections",  "partial",       "sleep",        "raw",        "drop",
                            "end"};

void check(const std::vector<Value>& steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
        const Value& s = steps[i];
        const Value op = s.get("op");
        bool known = false;
        for (const char* k : kOps) known = known || op == Value(k);
        if (!s.is_map() || !known)
            throw runtime::ValueError("scenario step " + std::to_string(i) + " has no known \"op\": " + runtime::str(s));
        // Only the type is checked, not the range. An absent key passes, because the code that
        // plays the step has a default, while "count": "5" is refused.
        for (const char* number : {"count", "rate", "lines", "seconds", "repeat"}) {
            const Value* v = s.find(number);
            if (v && !v->is_number())
                throw runtime::ValueError("scenario step " + std::to_string(i) + ": \"" + number + "\" must be a number");
        }
    }
}

// Takes the entries as a braced list, so that maps can be nested in place, as the demo does for
// xref.
Value step(std::initializer_list<Map::Entry> entries) { return Value(Map(entries)); }

}  // namespace

std::vector<Value> load_scenario(const Options& options) {
    if (!options.scenario) return demo_scenario();
    Value doc = runtime::json::load_file(options.scenario->string());
    // An object without "steps" yields no list here and is refused by the next check.
    Value steps = doc.is_map() ? doc.get("steps") : doc;
    if (!steps.is_list()) throw runtime::ValueError("scenario " + options.scenario->string() + " holds no step list");
    std::vector<Value> out(steps.as_list().begin(), steps.as_list().end());
    check(out);
    return out;
}

std::vector<Value> demo_scenario() {
    auto section = [](const char* type, const char* name) {
        return step({{"op", "start_section"}, {"type", type}, {"name", name},
                     {"xref", step({{"file", "/scripts/demo.py"}, {"line", 10}})}});
    };
    auto stop = [](const char* result) { return step({{"op", "stop_section"}, {"result", result}}); };
    // The first line goes out at once, so count lines at a given rate take (count - 1) / rate
    // seconds: 120 at rate 4 need 29.75 s. Together with the 1 s pause the demo lasts about 36 s.
    auto log = [](int count, double rate, const char* text) {
        return step({{"op", "log"}, {"count", count}, {"rate", rate}, {"text", text}});
    };
    auto pause = [](double seconds) { return step({{"op", "sleep"}, {"seconds", seconds}}); };
    return {
        step({{"op", "start_task"}, {"name", "Task-1"}}),
        section("CommonSetup", "common_setup"), log(5, 5, "connecting to device R{i}"), stop("passed"),
        section("TestCase", "test_interfaces"),
        step({{"op", "start_step"}, {"name", "check links"}, {"id", "1"}}), log(20, 10, "link {i} up"),
        step({{"op", "stop_step"}, {"result", "passed"}}),
        step({{"op", "start_step"}, {"name", "check counters"}, {"id", "2"}}), log(10, 5, "counter {i} clean"),
        step({{"op", "stop_step"}, {"result", "failed"}, {"reason", "counter 7 shows errors"}}),
        stop("failed"), pause(1),
        section("CommonCleanup", "common_cleanup"), log(3, 3, "disconnect {i}"), stop("passed"),
        step({{"op", "stop_task"}, {"result", "failed"}}),
        step({{"op", "start_task"}, {"name", "Task-2"}}),
        section("TestCase", "test_long_running"), log(120, 4, "polling state, attempt {i}"), stop("passed"),
        step({{"op", "stop_task"}, {"result", "passed"}}),
        step({{"op", "end"}, {"result", "failed"}}),
    };
}

}  // namespace fakejob
