// What browsers may take from the live view, tried as a hostile page would: `korvex logs view
// --liveview` on a running `korvex-fakejob`, its caps lowered in the configuration file, driven
// with the npm `socket.io-client` (and `ws` for a client that stops reading). Each cap must
// answer with an error reply (or a refused handshake) while the service goes on answering HTTP;
// the time those answers took is printed, not asserted (the machine is shared and loaded).
//
//   node tests/e2e/liveview_bounds.mjs BUILD/bin
//
// Exits 77 (skipped) when korvex, korvex-fakejob or socket.io-client is missing.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, appendFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { FakeJob, liveBrowser, startLiveViewer, stopViewer, waitFor, tailChildren } from "./lib/live_job.mjs";
import { checks } from "./lib/checks.mjs";
import { binDir, korvex, skip } from "./lib/setup.mjs";

if (!existsSync(korvex) || !existsSync(path.join(binDir, "korvex-fakejob"))) skip("korvex or korvex-fakejob is not built");
let io;
let WebSocket;
try {
  ({ io } = await import("socket.io-client"));
  ({ WebSocket } = await import("ws"));
} catch {
  skip("socket.io-client is not installed (scripts/bootstrap)");
}

const tally = checks();
const { check } = tally;

// The caps of this run (the defaults are far higher).
const LIMITS = {
  tails_per_session: 3,
  tails_total: 5,
  sessions_per_peer: 6,
  sessions_total: 12,
  heavy_reads_waiting: 1,
};

// The HTTP API while the caps are tried: the time one answer takes, in ms (printed).
const latencies = [];
async function httpAnswers(url, what) {
  const started = performance.now();
  const answer = await fetch(`${url}private/v1/standalone/results`, { signal: AbortSignal.timeout(30000) });
  await answer.text();
  const ms = performance.now() - started;
  latencies.push(ms);
  console.log(`  HTTP answered in ${ms.toFixed(1)} ms during ${what}`);
  return answer.status === 400;
}

function rssKiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
}

const work = mkdtempSync(path.join(tmpdir(), "korvex-live-bounds."));
const home = path.join(work, "home");
mkdirSync(home);
writeFileSync(path.join(home, "korvex.yaml"), `logs:\n${Object.entries(LIMITS).map(([k, v]) => `  liveview.${k}: ${v}\n`).join("")}`);
let viewer;
let job;
const sockets = [];
try {
  job = new FakeJob(binDir, path.join(work, "r"), "job", [
    { op: "start_task", name: "Task-1" },
    { op: "log", count: 30, rate: 10000, text: "task line {i}" },
    { op: "end", result: "passed" },
  ]);
  await job.ready();
  // In a sanitizer build freed memory waits in AddressSanitizer's quarantine (256 MiB) before it
  // is reused, which would read as growth below; the quarantine is not what this run measures.
  process.env.ASAN_OPTIONS = `${process.env.ASAN_OPTIONS || ""}:quarantine_size_mb=0`;
  viewer = startLiveViewer(korvex, job, { home });
  const url = await viewer.url;
  await job.subscribers(1);
  await job.step(2);
  const pid = viewer.child.pid;
  for (const name of ["f1", "f2", "f3", "f4", "f5", "f6"]) writeFileSync(path.join(job.dir, name), `${name} line\n`);

  // ---- Tails: per session, then in total ----------------------------------------------------
  const a = liveBrowser(io, url);
  const b = liveBrowser(io, url);
  sockets.push(a, b);
  await Promise.all([a.connected(), b.connected()]);
  const cases = [
    { who: a, name: "a", files: ["f1", "f2", "f3", "f4"], started: 3, refusal: "this browser follows 3 already" },
    { who: b, name: "b", files: ["f4", "f5", "f6"], started: 2, refusal: "the live view follows 5 already" },
  ];
  for (const c of cases) {
    for (const f of c.files) c.who.send("readfile", f);
    await waitFor(() => c.who.of("tail_start").length >= c.started && c.who.of("error").length >= 1, 20000, `tails of ${c.name}`).catch(() => {});
    const errors = c.who.of("error");
    check(`browser ${c.name}: ${c.started} tails start, the next is refused`, c.who.of("tail_start").length === c.started && errors.length === 1 && errors[0].received_cmd === "readfile" && errors[0].data.includes(c.refusal), JSON.stringify(errors));
    check(`browser ${c.name}: the service answers HTTP`, await httpAnswers(url, `browser ${c.name}'s tails`));
  }
  await waitFor(() => tailChildren(pid).length === 5, 20000, "five tails").catch(() => {});
  check("five tail processes run, no more", tailChildren(pid).length === 5, `${tailChildren(pid).length}`);
  a.socket.close();
  await waitFor(() => tailChildren(pid).length === 2, 20000, "a's tails to end").catch(() => {});
  check("a browser that leaves frees its tails", tailChildren(pid).length === 2, `${tailChildren(pid).length}`);

  // ---- Re-registration: five readfile of one name leave one tail ----------------------------
  const c = liveBrowser(io, url);
  sockets.push(c);
  await c.connected();
  for (let i = 0; i < 5; i += 1) c.send("readfile", "f1");
  await waitFor(() => c.of("tail_start").length === 5, 20000, "five tail starts").catch(() => {});
  await waitFor(() => tailChildren(pid).length === 3, 20000, "one tail for c").catch(() => {});
  check("re-registering one name leaves one tail", c.of("tail_start").length === 5 && tailChildren(pid).length === 3, `${c.of("tail_start").length} starts, ${tailChildren(pid).length} tails`);
  c.send("stop_tailing", { event_name: "readfile", name: "f1" });
  await waitFor(() => tailChildren(pid).length === 2, 20000, "c's tail to end").catch(() => {});
  check("and one stop ends it", tailChildren(pid).length === 2, `${tailChildren(pid).length}`);

  // ---- Heavy reads: one in flight per session, one waiting, the rest refused ----------------
  const line = `${"x".repeat(1023)}\n`;
  writeFileSync(path.join(job.dir, "big.log"), line.repeat(4096));  // 4 MiB
  const finished = { id: 77, result: "passed", stop_time: "t", log_file: "big.log", log_start: 0, log_size: -1 };
  b.got.length = 0;
  for (let i = 0; i < 8; i += 1) b.send("section_log", finished);
  const httpDuringReads = httpAnswers(url, "eight 4 MiB reads");
  await waitFor(() => b.of("section_log").length + b.of("error").length === 8, 60000, "eight answers").catch(() => {});
  const whole = b.of("section_log");
  const refused = b.of("error");
  check("eight heavy reads: each gets the whole range or an error reply", whole.length + refused.length === 8 && whole.length >= 1 && whole.every((m) => m.data.length === 4096 * 1024) && refused.every((m) => m.data.includes("Too many log reads")), `${whole.length} replies, ${refused.length} errors: ${JSON.stringify(refused[0] ?? "")}`);
  console.log(`  ${whole.length} whole replies, ${refused.length} refused`);
  check("the service answers HTTP during heavy reads", await httpDuringReads);

  // A section of 20 MiB (between the page cap and twice it) is refused, not cut.
  appendFileSync(path.join(job.dir, "big.log"), line.repeat(16 * 1024));
  b.got.length = 0;
  b.send("section_log", finished);
  await waitFor(() => b.got.length >= 1, 20000, "the 20 MiB answer").catch(() => {});
  check("a 20 MiB whole range is refused with the page advice", b.of("error").length === 1 && b.of("error")[0].data.includes("read it in pages") && !b.of("section_log").length, JSON.stringify(b.got[0] ?? "").slice(0, 200));

  // ---- Output budget: clients that stop reading hold back their tails ------------------------
  writeFileSync(path.join(job.dir, "grow.log"), "start\n");
  const quiet = [];
  for (let i = 0; i < 3; i += 1) {
    const ws = new WebSocket(`${url.replace(/^http/, "ws")}socket.io/?EIO=4&transport=websocket`);
    await new Promise((resolve, reject) => {
      ws.once("error", reject);
      ws.once("message", () => resolve());  // the open packet
    });
    ws.send("40/liveview,");
    await new Promise((resolve) => ws.once("message", resolve));  // the namespace's answer
    ws.send(`42/liveview,${JSON.stringify(["liveview", { cmd: "readfile", data: "grow.log" }])}`);
    await new Promise((resolve) => setTimeout(resolve, 200));
    ws._socket.pause();  // from now on nothing is read
    quiet.push(ws);
  }
  await waitFor(() => tailChildren(pid).length === 5, 20000, "the quiet clients' tails").catch(() => {});
  const rssBefore = rssKiB(pid);
  const block = `${"y".repeat(1023)}\n`.repeat(1024);  // 1 MiB
  for (let i = 0; i < 96; i += 1) appendFileSync(path.join(job.dir, "grow.log"), block);
  await new Promise((resolve) => setTimeout(resolve, 3000));
  const grown = (rssKiB(pid) - rssBefore) / 1024;
  console.log(`  viewer RSS grew ${grown.toFixed(1)} MiB while 3 clients that do not read tailed 96 MiB`);
  check("clients that do not read do not grow the viewer by their tails' output", grown < 64, `${grown.toFixed(1)} MiB`);
  check("the service answers HTTP meanwhile", await httpAnswers(url, "the quiet clients' tails"));
  for (const ws of quiet) ws.terminate();
  await waitFor(() => tailChildren(pid).length === 2, 20000, "the quiet clients' tails to end").catch(() => {});

  // ---- Sessions: per peer; a handshake flood is refused or makes room, never grows ----------
  // Connected now: b and c. Four more fill this peer's six.
  const more = [];
  for (let i = 0; i < 4; i += 1) {
    const d = liveBrowser(io, url);
    more.push(d);
    sockets.push(d);
    await d.connected();
  }
  const e = liveBrowser(io, url);
  sockets.push(e);
  const refusedConnect = await e.connected().then(() => false, () => true);
  check("a seventh session from one address is refused", refusedConnect);
  const statuses = {};
  const floodStarted = performance.now();
  for (let i = 0; i < 200; i += 1) {
    const answer = await fetch(`${url}socket.io/?EIO=4&transport=polling`);
    await answer.text();
    statuses[answer.status] = (statuses[answer.status] ?? 0) + 1;
  }
  console.log(`  200 handshakes in ${(performance.now() - floodStarted).toFixed(0)} ms: ${JSON.stringify(statuses)}`);
  check("a handshake flood past the cap is answered 503", statuses[503] === 200, JSON.stringify(statuses));
  check("the service answers HTTP during the flood", await httpAnswers(url, "a handshake flood"));
  for (const d of more) d.socket.close();
  // Room again once the server has seen those four go: unconnected handshakes give way to each
  // other, and then to a browser.
  await waitFor(async () => {
    const answer = await fetch(`${url}socket.io/?EIO=4&transport=polling`);
    await answer.text();
    return answer.status === 200;
  }, 20000, "room after the four left");
  const flood2 = {};
  for (let i = 0; i < 200; i += 1) {
    const answer = await fetch(`${url}socket.io/?EIO=4&transport=polling`);
    await answer.text();
    flood2[answer.status] = (flood2[answer.status] ?? 0) + 1;
  }
  check("handshakes that never connect make room for each other", flood2[200] === 200, JSON.stringify(flood2));
  const f = liveBrowser(io, url);
  sockets.push(f);
  const fConnected = await f.connected().then(() => true, () => false);
  check("a browser still connects after the flood", fConnected);
  console.log(`HTTP answer times during the abuse (ms): ${latencies.map((ms) => ms.toFixed(1)).join(", ")}`);
} catch (err) {
  tally.crashed(err);
  if (viewer) console.log(viewer.output());
} finally {
  for (const s of sockets) s.socket.close();
  if (viewer) await stopViewer(viewer.child);
  if (job) job.close();
  rmSync(work, { recursive: true, force: true });
}
tally.finish();
