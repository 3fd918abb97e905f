/*
 * Tests how PurgolaReader turns CleanResultsDetails.yaml into scripts, section records, summaries
 * and job meta. Small builders put the YAML together from the inside out, from step to device to
 * task, each returning a block that starts at column zero and is indented by its caller. The
 * fixture writes the text to the archive's directory, runs the reader and returns the parsed
 * result. Most checks compare whole records as JSON text; the later tests cover documents without
 * tasks, incomplete steps, and input that must end in an error.
 */
#include "korvex/log/commands/parser/device_clean/purgola_reader.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "runtime/error.hpp"
#include "runtime/json/json.hpp"
#include "runtime/logging/logging.hpp"
#include "support/dir_archive.hpp"
#include "support/log_capture.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"

namespace {

using korvex::log::commands::parser::BaseResultsParser;
using korvex::log::commands::parser::PurgolaReader;
using runtime::Value;
using support::run_loop;

// Comparing the JSON text also pins the order of the keys. Date-time values are written as text
// here, so a dump cannot tell them from strings; tests that care ask is_datetime or is_text.
std::string dump(const Value& v) { return runtime::json::dumps(v, {.text_form = true}); }

// The total of 5 differs from pass plus fail, 4, so that a test can tell a copied total from a
// computed one.
const char* kHead = R"(initinfo:
  resultid: "8123"
  submitter: alice
  cli: clean --all
  host: cleaner01
starttime: 2024-03-01 10:15:30.250000
stoptime: 2024-03-01 10:20:00
runtime: 0:04:30
summary: {pass: 3, fail: 1, total: 5}
)";

// A flow mapping on one line, so it can follow a key at any depth without being indented itself.
std::string logfile(const std::string& name, int begin) {
    return "{name: " + name + ", begin: " + std::to_string(begin) + ", size: 10, begin_lines: 1, size_lines: 2}";
}

// Indents every line of `block` by `n` blanks.
std::string indent(const std::string& block, int n) {
    std::string out;
    for (size_t pos = 0; pos < block.size();) {
        // When the last line has no line break, find returns npos and the minimum falls back to
        // the final character. For "a\nb" the second round takes position 2 as its end and adds
        // "b". An empty block never enters the loop, so size() - 1 cannot wrap.
        size_t end = std::min(block.find('\n', pos), block.size() - 1);
        out += std::string(n, ' ') + block.substr(pos, end - pos + 1);
        pos = end + 1;
    }
    return out;
}

// starttime is a plain timestamp and stoptime a quoted one on purpose: the first loads as a
// date-time, the second as text.
std::string step(const std::string& key, const std::string& name, int begin) {
    return key + ":\n" + indent("name: " + name +
                                    "\nstarttime: 2024-03-01 10:16:00\nstoptime: '2024-03-01 10:16:05'\n"
                                    "runtime: 5\nresult: passed\nlogfile: " +
                                    logfile("TaskLog.clean", begin) + "\n",
                                2);
}

// `steps` is the device's `steps` entry (key included), or empty.
std::string device(const std::string& name, const std::string& steps) {
    return name + ":\n" + indent("starttime: 2024-03-01 10:16:00\nstoptime: 2024-03-01 10:17:00\n"
                                 "runtime: 60\nresult: failed\nlogfile: " +
                                     logfile("TaskLog.clean", 100) + "\n" + steps,
                                 2);
}

std::string three_steps() {
    return "steps:\n" + indent(step("s1", "erase", 1) + step("s2", "reload", 2) + step("s3", "verify", 3), 2);
}

// The keys of a task; `devices` its device blocks.
std::string task_body(const std::string& devices) {
    // Not indented as a whole, so the same keys can go below a task's name or straight to the top
    // level of a document. The runtime 3:29 loads as 3 * 60 + 29 = 209.
    return "starttime: 2024-03-01 10:15:31\nstoptime: 2024-03-01 10:19:00\nruntime: 3:29\nresult: passed\n"
           "logfile: " +
           logfile("TaskLog.main", 0) + "\nsummary: {pass: 1, fail: 1}\ndevices:\n" + indent(devices, 2);
}

std::string two_devices() { return device("dut1", three_steps()) + device("dut2", three_steps()); }

std::string task(const std::string& name, const std::string& devices = two_devices()) {
    // The name lands at two blanks and the body at four, so the result can directly follow a
    // "tasks:" line.
    return indent(name + ":\n" + indent(task_body(devices), 2), 2);
}

struct PurgolaTest : testing::Test {
    support::TempDir dir;
    // The second argument is the location that the job meta later reports as archive_location.
    korvex::test::DirArchive archive{dir.path(), "/data/clean.zip"};
    std::shared_ptr<BaseResultsParser> parse(const std::string& yaml) {
        dir.write("CleanResultsDetails.yaml", yaml);
        auto reader = std::make_shared<PurgolaReader>(archive);
        return run_loop(reader->parse());
    }
    template <class E>
    void expect_failure(const std::string& yaml, const std::string& text = "") {
        // Catches just E. An exception of an unrelated type leaves the helper and fails the test,
        // so the error's type is checked even when no text is given.
        try {
            parse(yaml);
            ADD_FAILURE() << "parsed";
        } catch (const E& e) {
            if (!text.empty()) {
                EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
            }
        }
    }
};

// Each task gives nine records: itself, two devices and three steps for each device. They are
// stored depth first and numbered across tasks, so the second script runs from 10 to 18.
TEST_F(PurgolaTest, TwoTasksOfTwoDevicesOfThreeSteps) {
    auto result = parse(std::string(kHead) + "tasks:\n" + task("alpha") + task("beta"));
    ASSERT_EQ(result->scripts.size(), 2u);
    const Value& first = result->scripts.as_list()[0];
    EXPECT_EQ(dump(first.at("meta")), R"({"task_id": "alpha", "name": "alpha", "path": ""})");
    for (size_t s = 0; s < 2; ++s) {
        const Value& sections = result->scripts.as_list()[s].at("sections");
        ASSERT_EQ(sections.size(), 9u);
        // With base 9, index 5 is dut2, number 15 with parents [10], and index 8 is its last step,
        // number 18 with parents [10, 15]. The parent_id is always the last entry of the parents,
        // as text.
        const int64_t base = static_cast<int64_t>(s) * 9;
        for (size_t i = 0; i < 9; ++i) EXPECT_EQ(sections[i].at("sequence_number"), Value(base + 1 + int64_t(i)));
        // task, dut1, 3 steps, dut2, 3 steps
        EXPECT_EQ(dump(sections[size_t{0}].at("parents")), "[]");
        EXPECT_TRUE(sections[size_t{0}].at("parent_id").is_null());
        EXPECT_EQ(dump(sections[size_t{5}].at("parents")), "[" + std::to_string(base + 1) + "]");
        EXPECT_EQ(sections[size_t{5}].at("parent_id"), Value(std::to_string(base + 1)));
        EXPECT_EQ(dump(sections[size_t{8}].at("parents")),
                  "[" + std::to_string(base + 1) + ", " + std::to_string(base + 6) + "]");
        EXPECT_EQ(sections[size_t{8}].at("parent_id"), Value(std::to_string(base + 6)));
        EXPECT_EQ(sections[size_t{8}].at("section_name"), Value("verify"));
    }
    const Value& sections = first.at("sections");
    EXPECT_EQ(dump(sections[size_t{0}]),
              R"({"start_time": "2024-03-01 10:15:31", "stop_time": "2024-03-01 10:19:00", "run_time": 209, )"
              R"("section_name": "alpha", "section_id": "alpha", "section_type": "testscript", "log_file": "TaskLog.main", )"
              R"("log_start": 0, "log_size": 10, "log_start_line": 1, "log_size_line": 2, "result": "passed", )"
              R"("description": "", "parent_id": null, "parents": [], "source_file": "", "source_line": 0, )"
              R"("sequence_number": 1, "id": "1"})");
    EXPECT_EQ(dump(sections[size_t{1}]),
              R"({"parent_id": "1", "start_time": "2024-03-01 10:16:00", "stop_time": "2024-03-01 10:17:00", )"
              R"("run_time": 60, "result": "failed", "parents": [1], "sequence_number": 2, "id": "2", )"
              R"("section_id": "dut1", "section_name": "dut1", "section_type": "testcase", "description": "", )"
              R"("log_file": "TaskLog.clean", "log_start": 100, "log_size": 10, "log_start_line": 1, )"
              R"("log_size_line": 2, "source_file": "", "source_line": 0})");
    // A step's record differs from those of tasks and devices: its line range is under
    // log_line_start and log_line_size instead of log_start_line and log_size_line, and its
    // source_line is an empty text, not 0.
    EXPECT_EQ(dump(sections[size_t{2}]),
              R"({"start_time": "2024-03-01 10:16:00", "stop_time": "2024-03-01 10:16:05", "run_time": 5, )"
              R"("result": "passed", "sequence_number": 3, "id": "3", "section_name": "erase", "section_id": "erase", )"
              R"("parent_id": "2", "parents": [1, 2], "log_file": "TaskLog.clean", "log_start": 1, "log_size": 10, )"
              R"("log_line_start": 1, "log_line_size": 2, "source_file": "", "source_line": "", "section_type": "step"})");
    // Plain timestamps load as date-time values, quoted ones stay text; 3:29 is YAML 1.1 base 60.
    EXPECT_TRUE(sections[size_t{2}].at("start_time").is_datetime());
    EXPECT_TRUE(sections[size_t{2}].at("stop_time").is_text());
    EXPECT_EQ(sections[size_t{0}].at("run_time"), Value(209));
    EXPECT_EQ(result->meta.at("start_time").as_datetime().microsecond, 250000);
    EXPECT_EQ(result->meta.at("run_time"), Value("0:04:30"));  // base 60 needs a leading 1-9
    // The task's block gives pass and fail alone. Outcomes that are not named become 0, and the
    // total is computed as 1 + 1 = 2.
    EXPECT_EQ(dump(first.at("summary")),
              R"({"abort": 0, "applicable_tasks": 2, "block": 0, "error": 0, "fail": 1, "never_ran": 0, "pass": 1, )"
              R"("passx": 0, "skip": 0, "total_tasks": 2, "unknown": 0})");
    // The job summary copies the file's total even where it differs from pass + fail.
    EXPECT_EQ(result->summary.at("total_tasks"), Value(5));
    EXPECT_EQ(result->summary.at("applicable_tasks"), Value(5));
    // Number 18 is the last step of the second task, so the lookup spans scripts.
    EXPECT_EQ(result->get_section("18")->at("section_name"), Value("verify"));
}

TEST_F(PurgolaTest, JobMeta) {
    auto meta = parse(std::string(kHead) + "tasks: {}\n")->meta;
    // initinfo names neither a user nor a testbed, so both appear as empty text instead of being
    // left out.
    EXPECT_EQ(dump(meta),
              R"({"suite_name": "", "result_id": "8123", "result_format": "purgola", "submitter": "alice", "user": "", )"
              R"("cli": "clean --all", "start_time": "2024-03-01 10:15:30.250000", "stop_time": "2024-03-01 10:20:00", )"
              R"("run_time": "0:04:30", "testbed": "", "tovk_tree": "", "exec_host": "cleaner01", )"
              R"("archive_location": "/data/clean.zip", "related_id": "N/A", "component": "N/A", "branch": "N/A", )"
              R"("created_by": "", "job": "", "meta_info": {}})");
    std::string head = kHead;
    // The replacement keeps the two blanks of the submitter line and repeats them for user, so
    // both stay under initinfo. Keys that are present keep their value: a null user stays null and
    // does not become the empty default.
    head.replace(head.find("submitter: alice"), 16, "submitter: ''\n  user: null");
    meta = parse(head + "tasks: []\n")->meta;
    EXPECT_EQ(meta.at("submitter"), Value(""));
    EXPECT_TRUE(meta.at("user").is_null());
}

// Without a `tasks` key, the top level is read as one task named after the testbed. An absent,
// empty or null name gives __dummy_testbed as the task's name, while the job meta still shows what
// the file had: empty text or null.
TEST_F(PurgolaTest, ADocumentWithoutTasksIsItsOwnTask) {
    struct Case {
        std::string testbed_line;  // under initinfo
        std::string task_name;
        std::string testbed;  // JSON of meta testbed
    } cases[] = {
        {"  testbed_name: lab7\n", "lab7", R"("lab7")"},
        {"", "__dummy_testbed", R"("")"},
        {"  testbed_name: ''\n", "__dummy_testbed", R"("")"},
        {"  testbed_name:\n", "__dummy_testbed", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.task_name + c.testbed_line);
        std::string doc = kHead;
        // Inserted before the host line so that it belongs to initinfo.
        doc.insert(doc.find("  host:"), c.testbed_line);
        doc.replace(doc.find("summary: {pass: 3"), std::string("summary: {pass: 3, fail: 1, total: 5}\n").size(),
                    "summary: {pass: 3, fail: 1, total: 7}\n");
        // The task's own keys at the top; its summary is the job's.
        std::string body = task_body(two_devices());
        // Leaves the head's summary as the sole one. The body's starttime, stoptime and runtime
        // stay, so these keys occur twice in the document, which must still load.
        body.replace(body.find("summary: {pass: 1, fail: 1}\n"), 28, "");
        auto result = parse(doc + body);
        ASSERT_EQ(result->scripts.size(), 1u);
        EXPECT_EQ(result->scripts.as_list()[0].at("meta").at("task_id"), Value(c.task_name));
        EXPECT_EQ(dump(result->meta.at("testbed")), c.testbed);
        EXPECT_EQ(result->scripts.as_list()[0].at("sections").size(), 9u);
        // The task's total is computed from the job's counts, 3 + 1 = 4, while the job's own is
        // copied from the file as 7.
        EXPECT_EQ(result->scripts.as_list()[0].at("summary").at("total_tasks"), Value(4));
        EXPECT_EQ(result->summary.at("total_tasks"), Value(7));
    }
}

// A bad step costs that step alone, not the device or the document. s2 and s3 are dropped, and s4,
// which lacks just its logfile, is kept. A device whose steps are null or a list, like dut3 and
// dut4, keeps its own record and has no steps.
TEST_F(PurgolaTest, StepsThatAreMissingOrCutShort) {
    auto handler = std::make_shared<support::CapturingHandler>();
    auto& log = runtime::logging::get_logger("korvex.log.commands.parser.purgola_reader");
    log.add_handler(handler);
    std::string steps = "steps:\n" + indent(step("s1", "erase", 1) +
                                              "s2: {starttime: 1}\n"                          // no name: no record
                                              "s3: {name: cut, starttime: 1, stoptime: 2}\n"  // cut short
                                              "s4: {name: nolog, starttime: 1, stoptime: 2, runtime: 1, result: failed}\n" +
                                              step("s5", "after", 5),
                                          2);
    std::string doc = std::string(kHead) + "tasks:\n" +
                      task("t", device("dut1", three_steps()) + device("dut2", steps) + device("dut3", "steps:\n") +
                                    device("dut4", "steps: [{name: a}]\n"));
    auto result = parse(doc);
    // The logger is looked up by name and shared, so the handler is taken off before later parses
    // could write to it.
    log.remove_handler(handler.get());
    const Value& sections = result->scripts.as_list()[0].at("sections");
    std::vector<std::string> names;
    for (const Value& s : sections.as_list()) names.push_back(runtime::str(s.at("section_name")));
    EXPECT_EQ(names, (std::vector<std::string>{"t", "dut1", "erase", "reload", "verify", "dut2", "erase", "nolog",
                                               "after", "dut3", "dut4"}));
    // No gap in the numbering: the dropped steps drew no number.
    for (size_t i = 0; i < sections.size(); ++i) EXPECT_EQ(sections[i].at("id"), Value(std::to_string(i + 1)));
    // Without a logfile the record ends at its parents: no log range, no source keys and no
    // section_type.
    EXPECT_EQ(dump(sections[size_t{7}]),
              R"({"start_time": 1, "stop_time": 2, "run_time": 1, "result": "failed", "sequence_number": 8, "id": "8", )"
              R"("section_name": "nolog", "section_id": "nolog", "parent_id": "6", "parents": [1, 6]})");
    // s3 is reported; the nameless s2 and the odd steps of dut3 and dut4 are passed over without a
    // line.
    ASSERT_EQ(handler->lines().size(), 1u);
    EXPECT_NE(handler->lines()[0].find("s3"), std::string::npos);
}

// Unlike a broken step, these faults stop the parse. submitter must be there although it may be
// empty, and tasks may be an empty mapping or list, but not null or a list with a text in it.
TEST_F(PurgolaTest, FailuresOfTheWholeDocument) {
    std::string no_submitter = kHead;
    no_submitter.replace(no_submitter.find("  submitter: alice\n"), 19, "");
    expect_failure<runtime::KeyError>(no_submitter + "tasks: {}\n", "submitter");
    std::string no_total = kHead;
    no_total.replace(no_total.find(", total: 5"), 10, "");
    expect_failure<runtime::KeyError>(no_total + "tasks: {}\n", "total");
    expect_failure<runtime::TypeError>("");
    expect_failure<runtime::TypeError>("[1, 2]\n");
    expect_failure<runtime::TypeError>(std::string(kHead) + "tasks: [a]\n");
    expect_failure<runtime::TypeError>(std::string(kHead) + "tasks: null\n");
    std::string bad_count = std::string(kHead) + "tasks:\n" + task("t");
    // The head's summary starts with pass: 3, so this search finds the task's. A count given as
    // quoted text is refused rather than converted.
    bad_count.replace(bad_count.find("{pass: 1, fail: 1}"), 18, "{pass: '1', fail: 1}");
    expect_failure<runtime::TypeError>(bad_count, "count");
    std::string bad_range = std::string(kHead) + "tasks:\n" + task("t");
    // "begin: 0" is the task's own log range; those of the devices and steps start at other
    // numbers.
    bad_range.replace(bad_range.find("begin: 0"), 8, "begin: x");
    expect_failure<runtime::ValueError>(bad_range);
}

TEST_F(PurgolaTest, HostileYamlEndsInAnOrdinaryError) {
    // Each of the ten levels b to k refers nine times to the one before it, so k stands for 10 *
    // 9^10, about 35 billion items. The reader has to give up before it has expanded them.
    std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    for (char c = 'b'; c <= 'k'; ++c)
        bomb += std::string(1, c) + ": &" + c + " [*" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) +
                ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" +
                char(c - 1) + ", *" + char(c - 1) + "]\n";
    expect_failure<runtime::ValueError>(bomb);
    // The sequence contains itself, so a loader that followed the alias blindly would never
    // finish.
    expect_failure<runtime::Error>("a: &a [*a]\n");
    // A tag that asks for a Python object is an error; the value is not loaded as plain text
    // instead.
    expect_failure<runtime::ValueError>("a: !!python/object:os.system x\n");
    expect_failure<runtime::ValueError>("a: 1\n---\nb: 2\n");
    // Nesting 20000 deep must end in ValueError, not in an exhausted call stack.
    expect_failure<runtime::ValueError>(std::string(20000, '[') + std::string(20000, ']'));
}

}  // namespace
