// What the live page keeps of a running job's records.
//   node --test tests/webapp/live_records.test.mjs
import { test } from "node:test";
import assert from "node:assert/strict";
import { currentTask, followableFiles, isLive, supersedes } from "../../src/korvex/log/commands/static/js/live_records.js";

const running = { id: "5", result: "running" };
const stopped = { id: "5", result: "passed", stop_time: "2026-12-15T11:00:00" };

test("a stopped section is never put back to running by an older record", () => {
  const cases = [
    [undefined, running, true],
    [running, stopped, true],
    [stopped, running, false],
    [stopped, { id: "5", result: "running", stop_time: null }, false],
    [stopped, { ...stopped, result: "failed" }, true],
  ];
  for (const [known, rec, replaces] of cases) assert.equal(supersedes(known, rec), replaces, `${JSON.stringify(known)} <- ${JSON.stringify(rec)}`);
});

test("live sections: running, or no stop time yet", () => {
  assert.equal(isLive(running), true);
  assert.equal(isLive(stopped), false);
  assert.equal(isLive({ id: "1", result: "" }), true);
  assert.equal(isLive({ ...stopped, result: "running" }), true);
});

test("Follow task log takes the newest running task", () => {
  const task = (id, live) => ({ id: String(id), section_type: "task", log_file: `/run/TaskLog.Task-${id}`, result: live ? "running" : "passed", stop_time: live ? undefined : "t" });
  const job = { id: "1", section_type: "job", result: "running" };
  const section = { id: "9", section_type: "testcase", log_file: "/run/TaskLog.Task-3", result: "running" };
  assert.equal(currentTask([job, task(2, false), task(3, true), section])?.id, "3");
  assert.equal(currentTask([task(10, true), task(3, true)])?.id, "10");
  assert.equal(currentTask([task(2, false), task(4, false)])?.id, "4");
  assert.equal(currentTask([job]), null);
});

test("the reporter's socket is not a followable file", () => {
  const listing = [{ item_path: "reporter.sock" }, { item_path: "TaskLog.Task-1" }, { item_path: "sub/reporter.sock" }, null];
  assert.deepEqual(followableFiles(listing).map((e) => e.item_path), ["TaskLog.Task-1", "sub/reporter.sock"]);
  assert.deepEqual(followableFiles(undefined), []);
});
