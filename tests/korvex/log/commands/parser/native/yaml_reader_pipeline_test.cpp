// The parse walks tasks while the rest of the report is still read; whatever the report holds
// after them (plugins, a key written twice, an alias, an error), the outcome must be that of a
// walk after the whole load.
#include "native_fixture.hpp"
#include "support/run_loop.hpp"

namespace {

using namespace native_test;

// A task with a processor, a test case and a step below it. Record ids come from a running counter
// on the reader, so tasks walked in another order, or a walk that is thrown away without resetting
// the counter, can show in the dumped ids.
std::string task(const char* id) {
    return std::string(R"({"id": ")") + id + R"(", "name": "t", "type": "Task", "starttime": "", "stoptime": "",
        "runtime": 0, "summary": {"passed": 1}, "processors": {"pre": [{"type": "Check", "name": "p"}]},
        "sections": [{"type": "TestCase", "name": "tc", "starttime": "", "stoptime": "", "runtime": 0,
                      "sections": [{"type": "Step", "name": "st", "starttime": "", "stoptime": "", "runtime": 0}]}]})";
}

// The fragments carry no outer braces, so a case can join them with commas in whatever key order
// it wants to try.
const std::string kJob = R"("name": "n", "id": "123456", "submitter": "s", "runtime": 1, "starttime": "",
    "stoptime": "", "summary": {"passed": 2})";
// J1 brings a sub-tree of its own and J2 has none, which covers both forms of a job plugin.
const std::string kPlugins = R"("plugins": {"pre": [{"name": "J1", "type": "prejobplugin", "starttime": "",
    "stoptime": "", "runtime": 1, "sections": [{"name": "a", "type": "TestCase", "starttime": "", "stoptime": "",
    "runtime": 1}]}], "post": [{"name": "J2", "type": "postjobplugin", "starttime": "", "stoptime": "", "runtime": 1}]})";
const std::string kPostPlugins = R"("plugins": {"post": [{"name": "J2", "type": "postjobplugin", "starttime": "",
    "stoptime": "", "runtime": 1}]})";
const std::string kTasks = R"("tasks": [)" + task("T1") + ", " + task("T2") + "]";

// `results` is a reference read after `fn` has run, so the dump shows what the walk left behind.
// On an error the text is its kind, a colon and the message, and records already made stay out of
// the comparison.
std::string outcome(const std::function<void()>& fn, const Value& results) {
    try {
        fn();
    } catch (const runtime::Error& e) {
        return std::string(e.kind()) + ": " + e.what();
    }
    return dump(results);
}

// The result mapping (or the error) of the parse, and of the walk after the whole load.
std::pair<std::string, std::string> both_ways(const char* file, const std::string& text) {
    // Counter and results live on the reader, so the two runs need one each; a shared reader would
    // go on numbering where the first run stopped.
    NativeReader parsed, walked_after;
    parsed.dir.write(file, text);
    walked_after.dir.write(file, text);
    // The view makes this a comparison of characters; `file` against the literal alone would
    // compare two pointers.
    const bool json = std::string_view(file) == "results.json";
    YamlResultParser& reader = *walked_after.reader;
    return {outcome([&] { support::run_loop(parsed.reader->parse()); }, parsed.reader->results),
            outcome(
                [&] {
                    // The order of these steps decides which error wins: one from the load comes
                    // before one from the job keys, and that before one from a task. parse() must
                    // report the same error even where it has already met the faulty task.
                    Value report = json ? reader.get_json_data() : reader.get_yaml_data();
                    reader._parse_job_info(report);
                    reader._parse_job_summary(report);
                    reader._parse_job(report);
                },
                reader.results)};
}

TEST(NativeParse, WalkWhileLoadingEndsAsAWalkAfterTheLoad) {
    struct Case {
        const char* what;
        const char* file;
        std::string text;
        bool error = false;
    };
    // The JSON fragments serve the YAML cases too, since flow style accepts them. In the alias
    // case `<<` merges T2's keys into the second task, whose own `id: T3` wins over the merged id.
    // An empty `pre` list passes, while a null one is an error that comes to light after the tasks
    // were read.
    const Case cases[] = {
        {"plugins before tasks", "results.json", "{\"report\": {" + kJob + ", " + kPlugins + ", " + kTasks + "}}"},
        {"plugins after tasks", "results.json", "{\"report\": {" + kJob + ", " + kTasks + ", " + kPlugins + "}}"},
        {"post plugins only, after tasks", "results.json",
         "{\"report\": {" + kJob + ", " + kTasks + ", " + kPostPlugins + "}}"},
        {"empty pre plugins, after tasks", "results.json",
         "{\"report\": {" + kJob + ", " + kTasks + R"(, "plugins": {"pre": []}}})"},
        {"pre plugins with no value, after tasks", "results.json",
         "{\"report\": {" + kJob + ", " + kTasks + R"(, "plugins": {"pre": null}}})", true},
        {"job keys after tasks", "results.json", "{\"report\": {" + kTasks + ", " + kJob + "}}"},
        {"tasks written twice", "results.json",
         "{\"report\": {" + kJob + ", " + kTasks + ", \"tasks\": [" + task("T3") + "]}}"},
        {"plugins written twice", "results.json",
         "{\"report\": {" + kJob + ", " + kPlugins + ", " + kPlugins + ", " + kTasks + "}}"},
        {"report written twice", "results.json",
         "{\"report\": {" + kJob + ", " + kTasks + "}, \"report\": {" + kJob + "}}"},
        {"a task that is no mapping", "results.json", "{\"report\": {" + kJob + ", \"tasks\": [" + task("T1") + ", 5]}}", true},
        {"a task error, then a job error", "results.json",
         R"({"report": {"tasks": [{"id": "T1"}], "name": "n", "id": "123456", "runtime": 1, "summary": {}}})", true},
        {"a task error, then broken JSON", "results.json", R"({"report": {"tasks": [{"id": "T1"}], "name": )", true},
        {"broken JSON after good tasks", "results.json", "{\"report\": {" + kJob + ", " + kTasks + ", \"x\": }}", true},
        {"YAML, plugins before tasks", "results.yaml", "report: {" + kJob + ", " + kPlugins + ", " + kTasks + "}"},
        {"YAML, an alias inside a task", "results.yaml",
         "report: {" + kJob + ", tasks: [" + task("T1") + ", {<<: &t " + task("T2") + ", id: T3}]}"},
        {"YAML, an anchor before the tasks", "results.yaml",
         "report: {extra: &e {testbed: tb}, " + kJob + ", " + kTasks + ", more: *e}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto [parsed, walked_after] = both_ways(c.file, c.text);
        EXPECT_EQ(parsed, walked_after);
        // Equal texts are not enough, as both sides could fail alike. A dumped mapping opens with
        // '{' and an error text with its kind, so the first character tells them apart.
        EXPECT_EQ(parsed.starts_with('{'), !c.error) << parsed;
    }
}

}  // namespace
