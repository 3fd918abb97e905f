// Which section pages ask for a log, and what the others say instead, as a table over the records
// each reader writes.
//
//   node --test tests/webapp/section_log.test.mjs
import assert from "node:assert/strict";
import { test } from "node:test";

import { CAPTURED_OUTPUT, missingFromArchive, noLogText, recordAsShown } from "../../src/korvex/log/commands/static/js/section_log.js";

const NO_LOG = "This section has no log.";
const NO_OUTPUT = "No output was captured for this test.";

test("a section without a log file says so from its record; one with a log, or a Robot Framework one, asks", () => {
  const cases = [
    // xUnit: a passed test case without output, a suite row, a nested suite.
    [{ section_type: "testcase", log_file: "" }, "xunit", NO_OUTPUT],
    [{ section_type: "testscript", log_file: "" }, "xunit", NO_LOG],
    [{ section_type: "testsuite", log_file: "" }, "xunit", NO_LOG],
    [{ section_type: "testcase", log_file: "/tmp/korvex.logviewer.1/xunit-output.log" }, "xunit", null],
    // Native: a step without `logs`, with an absent, null or blank file.
    [{ section_type: "step" }, "yaml", NO_LOG],
    [{ section_type: "step", log_file: null }, "json", NO_LOG],
    [{ section_type: "step", log_file: "  " }, "yaml", NO_LOG],
    [{ section_type: "step", log_file: "TaskLog.Task-1" }, "yaml", null],
    // Device-clean and legacy XML steps without a log file.
    [{ section_type: "step", log_file: "" }, "purgola", NO_LOG],
    [{ section_type: "testcase", log_file: "" }, "dorvik", NO_LOG],
    // A Robot Framework section's log is its messages: always asked for.
    [{ section_type: "test", log_file: "" }, "robot", null],
    // The result could not be read: the format is unknown, so the log is asked for.
    [{ section_type: "step", log_file: "" }, undefined, null],
    [null, "yaml", NO_LOG],
  ];
  for (const [section, format, want] of cases) assert.equal(noLogText(section, format), want, `${JSON.stringify(section)} in ${format}`);
});

test("a log file the archive does not hold is told by asking about that one member; what cannot be checked is not asked", async () => {
  const members = new Set(["TaskLog.Task-1", "logs/device.log"]);
  const asked = [];
  const holds = async (member) => {
    asked.push(member);
    return members.has(member);
  };
  const cases = [
    ["TaskLog.Task-1", false, "TaskLog.Task-1"],
    ["./logs//device.log", false, "logs/device.log"],
    ["TaskLog.Task-9", true, "TaskLog.Task-9"],
    ["logs", true, "logs"],
    ["logs/other.log", true, "logs/other.log"],
    // The viewer's own log beside the archive, and names that leave it, are not checked here.
    ["/tmp/korvex.logviewer.1/xunit-output.log", false, null],
    ["../outside.log", false, null],
    ["", false, null],
    [null, false, null],
  ];
  for (const [file, missing, member] of cases) {
    asked.length = 0;
    assert.equal(await missingFromArchive(file, holds), missing, String(file));
    assert.deepEqual(asked, member === null ? [] : [member], `${file} asks about its member alone`);
  }
  assert.equal(await missingFromArchive("TaskLog.Task-9", async () => null), false, "when the archive cannot tell, nothing is claimed");
});

test("a page names the xUnit reader's own file of captured texts as such, and every other log file as written", () => {
  const own = "/tmp/korvex.logviewer.1.AbCdEf/xunit-output.log";
  const cases = [
    [{ section_type: "testcase", log_file: own, log_start: 5 }, "xunit", CAPTURED_OUTPUT],
    // A suite's "log" property names a member of the archive.
    [{ section_type: "testcase", log_file: "TaskLog.suite" }, "xunit", "TaskLog.suite"],
    [{ section_type: "testcase", log_file: "" }, "xunit", ""],
    // Other readers' log files are as their results file wrote them, absolute ones too.
    [{ section_type: "step", log_file: "/runs/job/TaskLog.Task-1" }, "yaml", "/runs/job/TaskLog.Task-1"],
    [{ section_type: "step", log_file: "TaskLog.Task-1" }, "dorvik", "TaskLog.Task-1"],
    // The result could not be read: the format is unknown.
    [{ section_type: "testcase", log_file: own }, undefined, own],
  ];
  for (const [section, format, want] of cases) {
    const shown = recordAsShown(section, format);
    assert.equal(shown.log_file, want, `${JSON.stringify(section)} in ${format}`);
    assert.deepEqual({ ...shown, log_file: section.log_file }, section, "only the log file's name changes");
  }
  const record = { log_file: own };
  recordAsShown(record, "xunit");
  assert.equal(record.log_file, own, "the record itself keeps the path the log routes read");
  assert.equal(recordAsShown(null, "xunit"), null);
});
