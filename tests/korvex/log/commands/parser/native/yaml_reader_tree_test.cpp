/*
 * Runs small reports through _parse_job and looks at the `scripts` list it leaves in the reader's
 * results. A task gets one entry with its meta, its summary and a flat `sections` list that starts
 * with the task's own record; the tree survives in the ids and parent ids of those records. Job
 * plugins get entries of their own, while a task's plugins go into the entry of the task. Most
 * tests build the report from the `task` and `node` helpers, and `shape` boils an entry down to
 * one line that shows numbering, nesting and processors.
 */
#include "native_fixture.hpp"

namespace {

using namespace native_test;
using runtime::Map;

// One line per flat list: "id:name" for each record, "<parent_id" when it has a parent, "*"
// when it carries `processors`.
std::string shape(const Value& entry) {
    std::string out;
    const Value sections = entry.get("sections", Value::new_list());
    for (const Value& record : sections.as_list()) {
        if (!out.empty()) out += ' ';
        out += record.at("id").as_text() + ":" + runtime::str(record.at("section_name"));
        if (record.contains("parent_id") && !record.at("parent_id").is_null())
            out += "<" + record.at("parent_id").as_text();
        if (record.contains("processors")) out += "*";
    }
    return out;
}

Value scripts_of(NativeReader& r, const std::string& report) {
    // _parse_job works on a new reader without the job info or job summary steps before it.
    r.reader->_parse_job(json(report));
    return r.reader->results.at("scripts");
}

// A task node of type `type` with required keys, plus `extra` spliced in.
std::string task(const std::string& type, const std::string& extra) {
    // A task needs an id, a name, a type and a summary; its times may be absent. `extra` comes
    // last, so a key repeated there, such as "id": null, replaces the default.
    return R"({"id": "T", "name": "check", "type": ")" + type + R"(", "summary": {"total": 1})" +
           (extra.empty() ? "" : ", " + extra) + "}";
}
std::string node(const std::string& type, const std::string& name, const std::string& extra = "") {
    // Unlike a task, a section needs both times and the runtime, even if they are empty.
    return R"({"type": ")" + type + R"(", "name": ")" + name + R"(", "starttime": "", "stoptime": "", "runtime": 0)" +
           (extra.empty() ? "" : ", " + extra) + "}";
}

TEST(NativeTree, WhichNodesYieldRecordsAndWhereTheyHang) {
    struct Case {
        const char* what;
        std::string task;
        const char* want;
    };
    // Ids follow the walk: pre-processors, then children, then post-processors. In the second case
    // `g` takes no number, so `a`, S1 and `b` become 2, 3 and 4, all below record 1. In the first
    // the type 'task' makes a second record, 3, after the plugin; the processor and S1 hang below
    // that one, and it carries the processors in place of record 1. In the fourth the plugin typed
    // Custom is 2 and its section 3, which then is the parent of `cx` and S1.
    const Case cases[] = {
        {"task node typed 'task' is a section of its own",
         task("task", R"("starttime": "", "stoptime": "", "runtime": 0,
              "plugins": {"pre": [)" + node("TaskPlugin", "P1") + R"(]}, "processors": {"pre": [{"name": "x"}]},
              "sections": [)" + node("TestCase", "S1") + "]"),
         "1:check 2:P1<1 3:check<1* 4:x<3 5:S1<3*"},
        {"standalone node: its processors and children hang under the enclosing record",
         task("Task", R"("sections": [)" +
                          node("StandAlone", "g", R"("processors": {"pre": [{"name": "a"}], "post": [{"name": "b"}]},
                               "sections": [)" + node("TestCase", "S1") + "]") + "]"),
         "1:check* 2:a<1 3:S1<1* 4:b<1"},
        {"job-plugin types inside a task's tree yield nothing",
         task("Task", R"("sections": [)" + node("PreJobPlugin", "p", R"("sections": [)" + node("x", "S1") + "]") + "]"),
         "1:check* 2:S1<1*"},
        {"plugin typed otherwise yields a plugin record and a section record",
         task("Task", R"("plugins": {"pre": [)" +
                          node("Custom", "C", R"("processors": {"pre": [{"name": "cx"}]}, "sections": [)" +
                                                  node("TestCase", "S1") + "]") + "]}"),
         "1:check* 2:C<1 3:C<2* 4:cx<3 5:S1<3*"},
        {"standalone node in a plugin's sub-tree: pre-processors never read",
         task("Task", R"("plugins": {"post": [)" +
                          node("taskplugin", "P", R"("sections": [)" +
                                                      node("standalone", "g", R"("processors": {"pre": [{"name": "never"}],
                                                           "post": [{"name": "b"}]}, "sections": [)" +
                                                               node("TestCase", "S1") + "]") + "]") + "]}"),
         "1:check* 2:P<1 3:S1<2* 4:b<2"},
        {"plugin without sections: its processors are never read",
         task("Task", R"("plugins": {"pre": [)" + node("taskplugin", "P", R"("processors": {"post": [{"name": "y"}]})") + "]}"),
         "1:check* 2:P<1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NativeReader r;
        Value scripts = scripts_of(r, R"({"tasks": [)" + c.task + "]}");
        // The plugins inside the task must not open a script entry of their own.
        ASSERT_EQ(scripts.size(), 1u);
        EXPECT_EQ(shape(scripts.as_list()[0]), c.want);
    }
}

TEST(NativeTree, UnreadProcessorsStayAsWritten) {
    NativeReader r;
    // The report is kept in a variable because a processor that is read gets rewritten in place;
    // the check afterwards looks at this same document.
    Value report = json(R"({"tasks": [)" +
                        task("Task", R"("plugins": {"pre": [)" +
                                         node("taskplugin", "P", R"("sections": [)" +
                                                                     node("standalone", "g", R"("processors": {"pre": [{"name": "never"}]})") + "]") +
                                         "]}") +
                        "]}");
    r.reader->_parse_job(report);
    // Down from the task to its pre plugin P and on to the standalone node `g`.
    const Value& g = report.at("tasks").as_list()[0].at("plugins").at("pre").as_list()[0].at("sections").as_list()[0];
    // A processor that had been read would now carry an id, a section_name and more, so the
    // unchanged text proves that it was not touched.
    EXPECT_EQ(dump(g.at("processors")), R"({"pre": [{"name": "never"}]})");
}

TEST(NativeTree, ScriptEntries) {
    struct Case {
        std::string report;
        const char* scripts;
    };
    // A job plugin without sections gives an entry with nothing but meta: no `sections`, no
    // records for its processors, and no error for its absent times. Its name serves as task_id,
    // and both fall back to empty text.
    const Case cases[] = {
        {"{}", "[]"},
        {R"({"plugins": {"pre": [{}]}})", R"([{"meta": {"task_id": "", "name": "", "path": ""}}])"},
        {R"({"plugins": {"post": [{"name": "J", "processors": {"pre": [{"name": "x"}], "post": [{"name": "y"}]}}]}})",
         R"([{"meta": {"task_id": "J", "name": "", "path": ""}}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        NativeReader r;
        EXPECT_EQ(dump(scripts_of(r, c.report)), dump(json(c.scripts)));
    }
}

TEST(NativeTree, ScriptMeta) {
    struct Case {
        const char* name;
        const char* testscript;  // null: key absent
        const char* want_name;
        const char* want_path;
    };
    // The name gets ".py" unless it already ends so in lower case: "check.PY" becomes
    // "check.PY.py". The path is what precedes the last slash, with trailing slashes cut unless
    // nothing else is left: "a//b.py" gives "a", but "//x.py" keeps "//". A testscript that ends
    // in a slash, "/a/b/", gives "/a/b".
    const Case cases[] = {
        {"check", "/scripts/check.py", "check.py", "/scripts"},
        {"check.py", "check.py", "check.py", ""},
        {"check.PY", "/check.py", "check.PY.py", "/"},
        {"x", "a//b.py", "x.py", "a"},
        {"x", "//x.py", "x.py", "//"},
        {"x", "/a/b/", "x.py", "/a/b"},
        {"x", nullptr, "x.py", ""},
    };
    NativeReader r;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Map task{{"id", "T"}, {"name", c.name}};
        // A null pointer has to leave the key out; a testscript that is present but null is an
        // error, not an empty path.
        if (c.testscript) task.set("testscript", c.testscript);
        Value meta = r.reader->_parse_script_info(Value(std::move(task)));
        EXPECT_EQ(dump(meta), dump(Map{{"task_id", "T"}, {"name", c.want_name}, {"path", c.want_path}}));
    }
}

TEST(NativeTree, ScriptRecordCases) {
    struct Case {
        std::string extra;
        const char* want;
        std::vector<const char*> absent;
    };
    // These are the rules for the task's own record. The full id defaults to the id, and a null id
    // stays null where a section would compose "None". The result value becomes text, as for a
    // plugin: 3 turns into "3". Script type, hash and git info are left out when empty, while
    // absent times and texts come out as empty texts.
    const Case cases[] = {
        {R"("id": null)", R"({"section_id": null, "fullid": null})", {}},
        {R"("result": "passed")", R"({"result": ""})", {"result_reason", "result_data"}},
        {R"("result": {})", R"({"result": "", "result_reason": null, "result_data": null})", {}},
        {R"("result": {"value": 3})", R"({"result": "3"})", {}},
        {R"("script_type": "pyats", "testscript_hash": "h", "xref": {"git": {"sha": "1"}}, "fullid": "job.T")",
         R"({"testscript_type": "pyats", "source_hash": "h", "git_info": {"sha": "1"}, "fullid": "job.T"})", {}},
        {R"("script_type": "", "testscript_hash": "", "xref": {"git": ""})", "{}", {"testscript_type", "source_hash", "git_info"}},
        {"", R"({"start_time": "", "stop_time": "", "run_time": "", "section_name": "check", "section_id": "T",
                 "log_file": "", "description": "", "fullid": "T", "source_file": ""})", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        NativeReader r;
        // The first record of the entry is the one made for the task itself.
        Value record = scripts_of(r, R"({"tasks": [)" + task("Task", c.extra) + "]}").as_list()[0].at("sections").as_list()[0];
        const Value want = json(c.want);
        for (const auto& [key, value] : want.as_map()) {
            SCOPED_TRACE(key);
            // In the test body this ends the whole test, so the cases after a missing key are not
            // run.
            ASSERT_TRUE(record.contains(key));
            EXPECT_EQ(dump(record.at(key)), dump(value));
        }
        for (const char* key : c.absent) EXPECT_FALSE(record.contains(key)) << key;
    }
}

TEST(NativeTree, TaskSummaryFallsBackToPluginSummary) {
    NativeReader r;
    // The fallback is decided task by task: A has a total of 0 and takes the 2 from its plugin
    // summary, while B has none to turn to and stays at 0.
    Value scripts = scripts_of(r, R"({"tasks": [{"id": "A", "name": "a", "type": "Task", "summary": {"total": 0},
        "pluginsummary": {"passed": 2}}, {"id": "B", "name": "b", "type": "Task", "summary": {}}]})");
    EXPECT_EQ(dump(scripts.as_list()[0].at("summary").at("total_tasks")), "2");
    EXPECT_EQ(dump(scripts[1].at("summary").at("total_tasks")), "0");
}

TEST(NativeTree, Errors) {
    struct Case {
        std::string report;
        const char* key;  // KeyError text; null: TypeError
    };
    // An absent key and a null one differ: a report without `plugins` is fine, but "plugins": null
    // is a TypeError, and so is a null `processors`. A section with just a name fails on 'type'
    // although its times are absent too, because the type is read first. A job plugin may do
    // without 'starttime' until it has sections; then the key is required.
    const Case cases[] = {
        {R"({"tasks": [{"name": "a", "type": "Task", "summary": {}}]})", "'id'"},
        {R"({"tasks": [{"id": "a", "type": "Task", "summary": {}}]})", "'name'"},
        {R"({"tasks": [{"id": "a", "name": "a", "type": "Task"}]})", "'summary'"},
        {R"({"tasks": [{"id": "a", "name": "a", "summary": {}}]})", "'type'"},
        {R"({"tasks": [)" + task("Task", R"("sections": [{"name": "s"}])") + "]}", "'type'"},
        {R"({"plugins": {"pre": [{"name": "J", "sections": [{"type": "x"}]}]}})", "'starttime'"},
        {R"({"plugins": null})", nullptr},
        {R"({"plugins": {"pre": null}})", nullptr},
        {R"({"tasks": "x"})", nullptr},
        {R"({"tasks": 5})", nullptr},
        {R"({"tasks": [)" + task("Task", R"("sections": {"a": 1})") + "]}", nullptr},
        {R"({"tasks": [)" + task("Task", R"("processors": null)") + "]}", nullptr},
        {R"({"tasks": [)" + task("Task", R"("testscript": null)") + "]}", nullptr},
        {R"({"tasks": [{"id": "a", "name": 5, "type": "Task", "summary": {}}]})", nullptr},
        {R"({"tasks": [)" + task("Task", R"("sections": [{"type": 5, "name": "s"}])") + "]}", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        // A new reader for each case, so that whatever a failed walk left behind cannot affect the
        // next one.
        NativeReader r;
        // KeyErrors are compared with the key in its quotes; for a TypeError the kind is enough
        // and the message stays open.
        if (c.key)
            expect_error<runtime::KeyError>([&] { r.reader->_parse_job(json(c.report)); }, c.key);
        else
            EXPECT_THROW(r.reader->_parse_job(json(c.report)), runtime::TypeError);
    }
}

}  // namespace
