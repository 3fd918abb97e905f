// The live view end to end, as browsers see it: `korvex logs view --liveview` on a running
// `korvex-fakejob` (stepped from here), driven with the npm `socket.io-client` over "/liveview".
//
//   node tests/e2e/liveview.mjs BUILD/bin
//
// Exits 77 (skipped) when korvex, korvex-fakejob, socket.io-client or the Socket.IO server is missing.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { FakeJob, liveBrowser, startLiveViewer, stopViewer, waitFor, tailChildren, openDescriptors } from "./lib/live_job.mjs";
import { checks } from "./lib/checks.mjs";
import { binDir, korvex, skip } from "./lib/setup.mjs";

if (!existsSync(korvex)) skip(`${korvex} is not built`);
let io;
try {
  ({ io } = await import("socket.io-client"));
} catch {
  skip("socket.io-client is not installed (scripts/bootstrap)");
}

const tally = checks();
const { check } = tally;


async function serverUp(url) {
  try {
    const answer = await fetch(`${url}socket.io/?EIO=4&transport=polling`);
    return answer.status === 200;
  } catch {
    return false;
  }
}

const work = mkdtempSync(path.join(tmpdir(), "korvex-live-e2e."));
const home = path.join(work, "home");
mkdirSync(home);
const viewers = [];
const jobs = [];
class Skip extends Error {}
let skipped = null;
const fileText = (file) => readFileSync(file, "utf8");
const lineStarts = (text) => {
  const starts = [0];
  for (let i = 0; i < text.length; i += 1) if (text[i] === "\n" && i + 1 < text.length) starts.push(i + 1);
  return starts;
};
try {
  if (!existsSync(path.join(binDir, "korvex-fakejob"))) throw new Skip("korvex-fakejob is not built");
  // ---- Run 1: keep-alive, two browsers --------------------------------------------------------
  const job = new FakeJob(binDir, path.join(work, "r1"), "job[1]", [
    { op: "start_task", name: "Task-1" },
    { op: "start_section", type: "TestCase", name: "Checks" },
    { op: "log", count: 2, rate: 1000, text: "check line {i}" },
    { op: "log", count: 2, rate: 1000, text: "check line more {i}" },
    { op: "stop_section", result: "passed" },
    { op: "log", count: 100, rate: 10000, text: "task line {i}" },
    { op: "log", count: 30, rate: 1000, text: "appended {i}" },
    { op: "log", count: 10, rate: 1000, text: "after stop {i}" },
    { op: "stop_task", result: "passed" },
    { op: "end", result: "passed" },
  ], { archiveAfter: 5 });
  jobs.push(job);
  await job.ready();
  const viewer = startLiveViewer(korvex, job, { keepalive: true, home });
  viewers.push(viewer);
  const url = await viewer.url;
  if (!(await serverUp(url))) throw new Skip("the Socket.IO server is not built into korvex yet");
  await job.subscribers(1);

  const list = await fetch(`${url}private/v1/standalone/results`);
  const listBody = await list.json();
  check("result list answers 400 running while the job runs", list.status === 400 && listBody.status === "running", JSON.stringify(listBody));

  const a = liveBrowser(io, url);
  const b = liveBrowser(io, url);
  await Promise.all([a.connected(), b.connected()]);
  await waitFor(() => a.of("connect_successfully").length && b.of("connect_successfully").length, 30000, "greetings");
  check("each browser is greeted once", a.of("connect_successfully").length === 1 && b.of("connect_successfully").length === 1);
  check("greeting text", a.of("connect_successfully")[0].data === "Connected");

  // Sections broadcast in reporter order to both browsers.
  await job.step(2);
  await waitFor(() => a.of("section").length >= 2 && b.of("section").length >= 2, 30000, "section broadcasts");
  const seqOf = (who) => who.of("section").map((m) => `${m.data.event}:${m.data.id}`);
  check("both browsers get the same records in the same order", JSON.stringify(seqOf(a)) === JSON.stringify(seqOf(b)), `${seqOf(a)} / ${seqOf(b)}`);
  const started = a.of("section").find((m) => m.data.event === "start_section");
  const taskStarted = a.of("section").find((m) => m.data.event === "start_task");
  check("records in reporter order (task, then its section)", taskStarted && started && a.of("section").indexOf(taskStarted) < a.of("section").indexOf(started) && started.data.parent_id === taskStarted.data.id, seqOf(a).join(","));

  // The test-suite tree goes to the browser that asked, the job first, then what runs below it.
  a.send("get_testsuite");
  await waitFor(() => a.of("get_testsuite").length, 30000, "the test-suite tree").catch(() => {});
  const tree = a.of("get_testsuite")[0]?.data;
  check("get_testsuite answers the requesting browser with the tree", tree?.event === "get_testsuite" && tree.sections?.length >= 3 && tree.sections.some((r) => r.id === started.data.id), JSON.stringify(tree).slice(0, 200));
  await new Promise((r) => setTimeout(r, 200));
  check("other browsers get no get_testsuite reply", b.of("get_testsuite").length === 0);

  // Both browsers tail the running section; its end gives each the final whole range.
  const record = started.data;
  await job.step(1);
  a.send("section_log", record);
  b.send("section_log", record);
  await waitFor(() => a.of("tail_start").length && b.of("tail_start").length, 30000, "section tail starts");
  await job.step(2);
  await waitFor(() => a.of("section_log").some((m) => m.status === "passed") && b.of("section_log").some((m) => m.status === "passed"), 30000, "final section replies");
  const stopRecord = a.of("section").find((m) => m.data.event === "stop_section" && m.data.id === record.id).data;
  const logBytes = readFileSync(job.taskLog());
  const range = logBytes.subarray(stopRecord.log_start, stopRecord.log_start + stopRecord.log_size).toString();
  for (const [name, who] of [["a", a], ["b", b]]) {
    const final = who.of("section_log").find((m) => m.status === "passed");
    check(`browser ${name}: final reply holds the whole range`, final.data === range && final.section_id === String(record.id) && range.includes("check line more 2"), JSON.stringify(final));
  }

  // Paged reads of the finished section.
  a.got.length = 0;
  a.send("section_log", { ...stopRecord, limit: 2 });
  a.send("section_log", { ...stopRecord, offset: 1, limit: 5 });
  await waitFor(() => a.of("section_log").length >= 2, 30000, "paged replies");
  const rangeLines = range.split(/(?<=\n)/);
  // Each command runs in a task of its own: the replies may come in either order.
  const p1 = a.of("section_log").find((m) => m.limit === 2);
  const p2 = a.of("section_log").find((m) => m.limit === 5);
  check("page limit 2", p1.data === rangeLines.slice(0, 2).join("") && p1.offset === 0 && p1.limit === 2, JSON.stringify(p1));
  check("page offset 1", p2.data === rangeLines.slice(1, 6).join("") && p2.offset === 1 && p2.limit === 5, JSON.stringify(p2));

  // Task-log tail: the last 21 lines, then what is appended, until stopped.
  await job.step(1);
  a.got.length = 0;
  const before100 = fileText(job.taskLog());
  a.send("tasklog");
  await waitFor(() => a.of("tail_start").length, 30000, "task-log tail start");
  const start = a.of("tail_start")[0].data;
  const starts = lineStarts(before100);
  const wantLine = Math.max(0, starts.length - 21);
  check("tail_start of the task log", start.start_line === wantLine && start.start_bytes === Buffer.byteLength(before100.slice(0, starts[wantLine])) && start.section_start_bytes === 0, JSON.stringify(start));
  await job.step(1);
  const wanted = readFileSync(job.taskLog()).subarray(start.start_bytes).toString();
  const got = () => a.of("tasklog").map((m) => m.data).join("");
  await waitFor(() => got() === wanted, 30000, "task-log chunks").catch(() => {});
  check("chunks concatenate to the file from the tail start, appended text included", got() === wanted && wanted.includes("appended 30"), `${got().length} vs ${wanted.length}`);
  check("chunks name the task log", a.of("tasklog").every((m) => m.task_name === "TaskLog.Task-1"));
  a.send("stop_tailing", { event_name: "tasklog", name: "TaskLog.Task-1" });
  // stop_tailing has no reply: the answer to a command sent after it shows it was handled.
  a.send("files");
  await waitFor(() => a.of("files").length, 30000, "the files reply after stop_tailing");
  const before = a.of("tasklog").length;
  await job.step(1);
  await new Promise((r) => setTimeout(r, 800));
  check("stop_tailing stops the chunks", a.of("tasklog").length === before);

  // Error replies.
  const errorCases = [
    [{}, "No cmd provided.", false],
    [{ cmd: "" }, "No cmd provided.", false],
    [{ cmd: null }, "No cmd provided.", false],
    [{ cmd: "TaskLog" }, "cmd TaskLog is not supported.", false],
    [{ cmd: 5 }, "cmd 5 is not supported.", false],
    [{ cmd: "readfile", data: "../x" }, "Encounter exception while handling cmd readfile. ", true],
    [{ cmd: "readfile", data: "/etc/passwd" }, "Encounter exception while handling cmd readfile. ", true],
    [{ cmd: "tasklog", data: "missing" }, "Encounter exception while handling cmd tasklog. ", true],
    [{ cmd: "section_log", data: { id: 9, stop_time: "t" } }, "Encounter exception while handling cmd section_log. ", true],
    [{ cmd: "section_log", data: { ...stopRecord, log_file: "/etc/passwd" } }, "Encounter exception while handling cmd section_log. ", true],
    [{ cmd: "section_log", data: { ...stopRecord, log_file: undefined } }, `Encounter exception while handling cmd section_log. Logs file of section ${stopRecord.id} is not provided.`, true],
  ];
  for (const [message, text, received] of errorCases) {
    a.got.length = 0;
    a.socket.emit("liveview", message);
    await waitFor(() => a.of("error").length, 30000, "an error reply").catch(() => {});
    const reply = a.of("error")[0];
    check(`error reply for ${JSON.stringify(message).slice(0, 80)}`, reply && String(reply.data).startsWith(text) && ("received_cmd" in reply) === received && !a.of("tail_start").length, JSON.stringify(reply));
  }

  // A browser that asks to be disconnected is disconnected from "/liveview".
  const d = liveBrowser(io, url);
  await d.connected();
  const reason = new Promise((resolve) => d.socket.once("disconnect", resolve));
  d.socket.emit("disconnect_request");
  const why = await Promise.race([reason, new Promise((r) => setTimeout(() => r("still connected"), 30000))]);
  check("disconnect_request ends the browser's connection", why === "io server disconnect", why);

  // 50 connect/tail/disconnect cycles leave no tail process and no descriptor behind.
  const pid = viewer.child.pid;
  const fdsBefore = openDescriptors(pid);
  for (let i = 0; i < 50; i += 1) {
    const c = liveBrowser(io, url);
    await c.connected();
    c.send("tasklog");
    c.send("readfile", "TaskLog.Task-1");
    c.send("files");
    await waitFor(() => c.of("tail_start").length >= 2, 30000, "cycle tail starts");
    c.socket.disconnect();
  }
  await waitFor(() => tailChildren(pid).length === 0, 30000, "tail children to end").catch(() => {});
  check("no tail process after 50 cycles", tailChildren(pid).length === 0, `${tailChildren(pid).length} left`);
  await waitFor(() => openDescriptors(pid) <= fdsBefore, 30000, "descriptors").catch(() => {});
  check("no descriptor left after 50 cycles", openDescriptors(pid) <= fdsBefore, `${fdsBefore} -> ${openDescriptors(pid)}`);

  // End of run with keep-alive: the archive is written about 5 s later and handed over.
  b.got.length = 0;
  await job.step(2);
  const terminated = await waitFor(() => b.of("__terminate")[0], 30000, "terminate").catch(() => null);
  check("terminate carries the result id", terminated && /^LOG\d{7}$/.test(terminated.data.result_id ?? ""), JSON.stringify(terminated));
  check("the run's end went out as a section record before terminate", b.got.findIndex((m) => m.cmd === "section" && m.data.event === "stop_testsuite") < b.got.findIndex((m) => m.cmd === "__terminate"));
  const after = await fetch(`${url}private/v1/standalone/results`);
  const afterBody = await after.json();
  check("result list switches to the catalogue", after.status === 200 && afterBody.results?.[0]?.result_id === terminated?.data?.result_id, JSON.stringify(afterBody).slice(0, 200));
  a.socket.close();
  b.socket.close();

  // ---- Run 2: no keep-alive: terminate {} at once ----------------------------------------------
  const job2 = new FakeJob(binDir, path.join(work, "r2"), "job2", [
    { op: "start_task", name: "Task-1" },
    { op: "stop_task", result: "passed" },
    { op: "end", result: "passed" },
  ], { archiveAfter: 0 });
  jobs.push(job2);
  await job2.ready();
  const viewer2 = startLiveViewer(korvex, job2, { home });
  viewers.push(viewer2);
  const url2 = await viewer2.url;
  await job2.subscribers(1);
  const c = liveBrowser(io, url2);
  await c.connected();
  await job2.step(3);
  const t2 = await waitFor(() => c.of("__terminate")[0], 30000, "terminate").catch(() => null);
  check("without keep-alive terminate is empty", t2 && JSON.stringify(t2.data) === "{}", JSON.stringify(t2));
  const list2 = await fetch(`${url2}private/v1/standalone/results`);
  check("without keep-alive the result list stays 400", list2.status === 400);
  c.socket.close();
} catch (e) {
  if (e instanceof Skip) skipped = e.message;
  else {
  tally.crashed(e);
  for (const v of viewers) console.log(v.output());
  }
} finally {
  for (const v of viewers) await stopViewer(v.child);
  for (const j of jobs) j.close();
  rmSync(work, { recursive: true, force: true });
}
if (skipped && !tally.failures) skip(skipped);
tally.finish();
