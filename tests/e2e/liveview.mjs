// The live view end to end, as browsers see it: `korvex logs view --liveview` on a running job,
// driven with the npm `socket.io-client` over "/liveview".
//
//   node tests/e2e/liveview.mjs BUILD/bin
//
// Exits 77 (skipped) when korvex, socket.io-client or the Socket.IO server is missing.
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { LiveJob, startLiveViewer, stopViewer, waitFor, tailChildren, openDescriptors } from "./lib/live_job.mjs";

const SKIP = 77;
const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "../..");
const binDir = path.resolve(process.argv[2] || path.join(repo, "build", "bin"));
const korvex = path.join(binDir, "korvex");

function skip(why) {
  console.log(`SKIP: ${why}`);
  process.exit(SKIP);
}
if (!existsSync(korvex)) skip(`${korvex} is not built`);
let io;
try {
  ({ io } = await import("socket.io-client"));
} catch {
  skip("socket.io-client is not installed (scripts/bootstrap)");
}

let failures = 0;
let passed = 0;
function check(name, ok, detail = "") {
  if (ok) {
    passed += 1;
    console.log(`ok: ${name}`);
  } else {
    failures += 1;
    console.log(`FAIL: ${name}${detail ? `: ${detail}` : ""}`);
  }
}

// A browser on "/liveview": every "liveview" and "terminate" message, in order.
function browser(url) {
  const socket = io(`${url}liveview`, { transports: ["websocket"], reconnection: false, forceNew: true });
  const got = [];
  socket.on("liveview", (msg) => got.push(msg));
  socket.on("terminate", (msg) => got.push({ cmd: "__terminate", data: msg }));
  const send = (cmd, data) => socket.emit("liveview", data === undefined ? { cmd } : { cmd, data });
  const of = (cmd) => got.filter((m) => m.cmd === cmd);
  return { socket, got, send, of, connected: () => new Promise((resolve, reject) => {
    socket.once("connect", resolve);
    socket.once("connect_error", reject);
  }) };
}

const lines = (from, to) => Array.from({ length: to - from }, (_, i) => `line ${from + i}\n`).join("");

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
try {
  // ---- Run 1: keep-alive, two browsers --------------------------------------------------------
  const job = new LiveJob(path.join(work, "r1"), "job[1]");
  jobs.push(job);
  job.write(lines(0, 100));
  await job.listen();
  const viewer = startLiveViewer(korvex, job, { keepalive: true, home });
  viewers.push(viewer);
  const url = await viewer.url;
  if (!(await serverUp(url))) throw new Skip("the Socket.IO server is not built into korvex yet");
  await waitFor(() => job.subscribed(), 10000, "the reporter subscription");

  const list = await fetch(`${url}private/v1/standalone/results`);
  const listBody = await list.json();
  check("result list answers 400 running while the job runs", list.status === 400 && listBody.status === "running", JSON.stringify(listBody));

  const a = browser(url);
  const b = browser(url);
  await Promise.all([a.connected(), b.connected()]);
  await waitFor(() => a.of("connect_successfully").length && b.of("connect_successfully").length, 5000, "greetings");
  check("each browser is greeted once", a.of("connect_successfully").length === 1 && b.of("connect_successfully").length === 1);
  check("greeting text", a.of("connect_successfully")[0].data === "Connected");

  // Sections broadcast in reporter order to both browsers.
  const suite = job.start("testsuite", "job[1]");
  const task = job.start("task", "Task-1", suite, { logfile: "TaskLog.Task-1" });
  const [begin] = job.write("section line 0\n");
  const section = job.start("section", "Checks", task, { logs: { file: "TaskLog.Task-1", begin, size: -1 } });
  await waitFor(() => a.of("section").length >= 3 && b.of("section").length >= 3, 5000, "section broadcasts");
  for (const [name, who] of [["a", a], ["b", b]]) {
    const ids = who.of("section").map((m) => m.data.id);
    check(`browser ${name} gets sections in reporter order`, JSON.stringify(ids) === JSON.stringify([String(suite), String(task), String(section)]), ids.join(","));
  }

  // Both browsers tail the running section; its end gives each the final whole range.
  const record = a.of("section")[2].data;
  a.send("section_log", record);
  b.send("section_log", record);
  await waitFor(() => a.of("tail_start").length && b.of("tail_start").length, 5000, "section tail starts");
  const more = "section line 1\nsection line 2\n";
  job.write(more);
  await waitFor(() => a.of("section_log").length && b.of("section_log").length, 5000, "section chunks");
  const size = Buffer.byteLength("section line 0\n" + more);
  job.stop("section", section, "Checks", task, "passed", { logs: { file: "TaskLog.Task-1", begin, size } });
  await waitFor(() => a.of("section_log").some((m) => m.status === "passed") && b.of("section_log").some((m) => m.status === "passed"), 3000, "final section replies");
  for (const [name, who] of [["a", a], ["b", b]]) {
    const final = who.of("section_log").find((m) => m.status === "passed");
    check(`browser ${name}: final reply holds the whole range`, final.data === "section line 0\n" + more && final.section_id === String(section), JSON.stringify(final));
  }

  // Paged reads of the finished section.
  a.got.length = 0;
  const finished = { ...record, result: "passed", stop_time: "2026-12-14T11:00:05", log_size: size };
  a.send("section_log", { ...finished, limit: 2 });
  a.send("section_log", { ...finished, offset: 1, limit: 5 });
  await waitFor(() => a.of("section_log").length >= 2, 5000, "paged replies");
  const [p1, p2] = a.of("section_log");
  check("page limit 2", p1.data === "section line 0\nsection line 1\n" && p1.offset === 0 && p1.limit === 2, JSON.stringify(p1));
  check("page offset 1", p2.data === "section line 1\nsection line 2\n" && p2.offset === 1 && p2.limit === 5, JSON.stringify(p2));

  // Task-log tail: the last 21 lines, then what is appended, until stopped.
  a.got.length = 0;
  const logText = lines(0, 100) + "section line 0\n" + more;
  a.send("tasklog");
  await waitFor(() => a.of("tail_start").length, 5000, "task-log tail start");
  const start = a.of("tail_start")[0].data;
  const allLines = logText.split(/(?<=\n)/);
  const expectedStart = allLines.length - 21;
  check("tail_start of the task log", start.start_line === expectedStart && start.start_bytes === Buffer.byteLength(allLines.slice(0, expectedStart).join("")) && start.section_start_bytes === 0, JSON.stringify(start));
  const appended = lines(200, 230);
  job.write(appended);
  const wanted = Buffer.from(logText + appended).subarray(start.start_bytes).toString();
  await waitFor(() => a.of("tasklog").map((m) => m.data).join("") === wanted, 5000, "task-log chunks").catch(() => {});
  check("chunks concatenate to the file from the tail start", a.of("tasklog").map((m) => m.data).join("") === wanted);
  check("chunks name the task log", a.of("tasklog").every((m) => m.task_name === "TaskLog.Task-1"));
  a.send("stop_tailing", { event_name: "tasklog", name: "TaskLog.Task-1" });
  await new Promise((r) => setTimeout(r, 300));
  const before = a.of("tasklog").length;
  job.write(lines(300, 310));
  await new Promise((r) => setTimeout(r, 800));
  check("stop_tailing stops the chunks", a.of("tasklog").length === before);

  // Error replies.
  const errorCases = [
    [{}, "No cmd provided.", false],
    [{ cmd: "" }, "No cmd provided.", false],
    [{ cmd: "TaskLog" }, "cmd TaskLog is not supported.", false],
    [{ cmd: 5 }, "cmd 5 is not supported.", false],
    [{ cmd: "readfile", data: "../x" }, "Encounter exception while handling cmd readfile. ", true],
    [{ cmd: "readfile", data: "/etc/passwd" }, "Encounter exception while handling cmd readfile. ", true],
    [{ cmd: "tasklog", data: "missing" }, "Encounter exception while handling cmd tasklog. ", true],
    [{ cmd: "section_log", data: { id: 9, stop_time: "t" } }, "Encounter exception while handling cmd section_log. ", true],
  ];
  for (const [message, text, received] of errorCases) {
    a.got.length = 0;
    a.socket.emit("liveview", message);
    await waitFor(() => a.of("error").length, 5000, "an error reply").catch(() => {});
    const reply = a.of("error")[0];
    check(`error reply for ${JSON.stringify(message)}`, reply && String(reply.data).startsWith(text) && ("received_cmd" in reply) === received && !a.of("tail_start").length, JSON.stringify(reply));
  }

  // 50 connect/tail/disconnect cycles leave no tail process and no descriptor behind.
  const pid = viewer.child.pid;
  const fdsBefore = openDescriptors(pid);
  for (let i = 0; i < 50; i += 1) {
    const c = browser(url);
    await c.connected();
    c.send("tasklog");
    c.send("readfile", "TaskLog.Task-1");
    await waitFor(() => c.of("tail_start").length >= 2, 5000, "cycle tail starts");
    c.socket.disconnect();
  }
  await waitFor(() => tailChildren(pid).length === 0, 5000, "tail children to end").catch(() => {});
  check("no tail process after 50 cycles", tailChildren(pid).length === 0, `${tailChildren(pid).length} left`);
  await waitFor(() => openDescriptors(pid) <= fdsBefore, 5000, "descriptors").catch(() => {});
  check("no descriptor left after 50 cycles", openDescriptors(pid) <= fdsBefore, `${fdsBefore} -> ${openDescriptors(pid)}`);

  // End of run with keep-alive: the archive appears about 5 s later and is handed over.
  b.got.length = 0;
  job.stop("testsuite", suite, "job[1]", undefined, "passed");
  const archive = path.join(job.root, "archive", "nested", "job[1].zip");
  const writeArchive = setTimeout(() => {
    mkdirSync(path.dirname(archive), { recursive: true });
    spawnSync("python3", [path.join(repo, "scripts", "make-demo"), archive]);
  }, 5000);
  const terminated = await waitFor(() => b.of("__terminate")[0], 20000, "terminate").catch(() => null);
  clearTimeout(writeArchive);
  check("terminate carries the result id", terminated && /^LOG\d{7}$/.test(terminated.data.result_id ?? ""), JSON.stringify(terminated));
  const after = await fetch(`${url}private/v1/standalone/results`);
  const afterBody = await after.json();
  check("result list switches to the catalogue", after.status === 200 && Array.isArray(afterBody.results), JSON.stringify(afterBody).slice(0, 200));
  check("the section record of the end of run came first", b.of("section").some((m) => m.data.event === "stop_testsuite"));
  a.socket.close();
  b.socket.close();

  // ---- Run 2: no keep-alive: terminate {} at once ----------------------------------------------
  const job2 = new LiveJob(path.join(work, "r2"), "job2");
  jobs.push(job2);
  await job2.listen();
  const viewer2 = startLiveViewer(korvex, job2, { home });
  viewers.push(viewer2);
  const url2 = await viewer2.url;
  await waitFor(() => job2.subscribed(), 10000, "the second subscription");
  const c = browser(url2);
  await c.connected();
  const s2 = job2.start("testsuite", "job2");
  job2.stop("testsuite", s2, "job2", undefined, "passed");
  const t2 = await waitFor(() => c.of("__terminate")[0], 5000, "terminate").catch(() => null);
  check("without keep-alive terminate is empty", t2 && JSON.stringify(t2.data) === "{}", JSON.stringify(t2));
  c.socket.close();
} catch (e) {
  if (e instanceof Skip) skipped = e.message;
  else {
  failures += 1;
  console.log(`FAIL: ${e.stack || e}`);
  for (const v of viewers) console.log(v.output());
  }
} finally {
  for (const v of viewers) await stopViewer(v.child);
  for (const j of jobs) j.close();
  rmSync(work, { recursive: true, force: true });
}
if (skipped && !failures) skip(skipped);
console.log(`${passed} passed, ${failures} failed`);
process.exit(failures ? 1 : 0);
