// What the live view tells browsers about the job, end to end: `korvex logs view --liveview` on a
// `korvex-fakejob` (stepped from here), browsers played by the npm `socket.io-client`.
//
//   node tests/e2e/liveview_truth.mjs BUILD/bin
//
// A reporter that cannot be reached fails the start with a message naming the socket; a reporter
// lost mid-run reaches every browser (and with --keepalive the archive is still handed over); a
// browser of a running job is greeted once and nothing more, one that comes late is greeted with
// the job's state; pages of foreign origins are refused.
// Exits 77 (skipped) when korvex, korvex-fakejob or socket.io-client is missing.
import { spawn } from "node:child_process";
import { createServer as createHttpServer } from "node:http";
import { createServer as createNetServer } from "node:net";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { FakeJob, spawnLiveViewer, startLiveViewer, stopViewer, viewerUrl, waitFor } from "./lib/live_job.mjs";
import { checks } from "./lib/checks.mjs";
import { binDir, korvex, skip } from "./lib/setup.mjs";

if (!existsSync(korvex)) skip(`${korvex} is not built`);
if (!existsSync(path.join(binDir, "korvex-fakejob"))) skip("korvex-fakejob is not built");
let io;
let WebSocket;
try {
  ({ io } = await import("socket.io-client"));
  ({ default: WebSocket } = await import("ws"));
} catch {
  skip("socket.io-client is not installed (scripts/bootstrap)");
}

const tally = checks();
const { check } = tally;

// A browser on "/liveview": every "liveview" and "terminate" message, in order.
function browser(url, options = {}) {
  const socket = io(`${url}liveview`, { transports: ["websocket"], reconnection: false, forceNew: true, ...options });
  const got = [];
  socket.on("liveview", (msg) => got.push(msg));
  socket.on("terminate", (msg) => got.push({ cmd: "__terminate", data: msg }));
  const of = (cmd) => got.filter((m) => m.cmd === cmd);
  const connected = new Promise((resolve, reject) => {
    socket.once("connect", resolve);
    socket.once("connect_error", reject);
  });
  return { socket, got, of, connected };
}

// `korvex logs view DIR --liveview` with `extra` options; `exited` resolves when it has exited.
function runViewer(dir, home, extra = []) {
  const child = spawnLiveViewer(korvex, dir, { home, extra });
  let output = "";
  child.stdout.on("data", (t) => (output += t));
  child.stderr.on("data", (t) => (output += t));
  const exited = new Promise((resolve) => child.on("exit", (code) => resolve({ code, output })));
  return { child, exited, output: () => output };
}

const work = mkdtempSync(path.join(tmpdir(), "korvex-live-truth."));
const home = path.join(work, "home");
mkdirSync(home);
const viewers = [];
const jobs = [];
const closers = [];
try {
  // ---- Start-up: a reporter that cannot be reached fails the start ------------------------------
  const staleRoot = path.join(work, "stale");
  const staleJob = spawn(path.join(binDir, "korvex-fakejob"), ["--stale", staleRoot, "gone"], { stdio: "ignore" });
  await new Promise((resolve) => staleJob.on("exit", resolve));
  const noneDir = path.join(work, "none", "runinfo", "never");
  mkdirSync(noneDir, { recursive: true });
  const silentDir = path.join(work, "silent", "runinfo", "mute");
  mkdirSync(silentDir, { recursive: true });
  // Accepts and never greets.
  const silent = createNetServer(() => {});
  await new Promise((resolve) => silent.listen(path.join(silentDir, "reporter.sock"), resolve));
  closers.push(() => silent.close());
  const startCases = [
    ["a stale socket", path.join(staleRoot, "runinfo", "gone"), /connection refused/],
    ["no socket", noneDir, /no socket there/],
    ["a reporter that never greets", silentDir, /no greeting within/],
  ];
  for (const [name, dir, reason] of startCases) {
    const run = runViewer(dir, home);
    const { code, output } = await run.exited;
    const sock = path.join(dir, "reporter.sock");
    check(`start-up with ${name} exits 1`, code === 1, `exit ${code}\n${output}`);
    check(`start-up with ${name} says which socket and why`, output.includes(`Error: Cannot follow the job: reporter at '${sock}'`) && reason.test(output), output);
  }

  // ---- A reporter lost mid-run, with --keepalive: browsers told, the archive still handed over ---
  const job = new FakeJob(binDir, path.join(work, "lost"), "lost-job", [
    { op: "start_task", name: "Task-1" },
    { op: "log", count: 3, rate: 1000, text: "working {i}" },
    { op: "drop" },
  ]);
  jobs.push(job);
  await job.ready();
  const viewer = startLiveViewer(korvex, job, { keepalive: true, home });
  viewers.push(viewer);
  const url = await viewer.url;
  await job.subscribers(1);
  const a = browser(url);
  await a.connected;
  // An error reply names a run file as the browser did, never by the server's path.
  a.socket.emit("liveview", { cmd: "tasklog", data: "no-such-log" });
  const missing = await waitFor(() => a.of("error")[0], 10000, "an error reply").catch(() => null);
  check("error replies name run files relative to the run directory", missing && String(missing.data).includes("'no-such-log'") && !String(missing.data).includes(job.dir), JSON.stringify(missing));
  // Everything the connection brought came before that reply: while the job runs, the greeting alone.
  const beforeReply = a.got.slice(0, a.got.indexOf(missing));
  check("a browser of a running job is greeted exactly once, with no job state", JSON.stringify(beforeReply) === JSON.stringify([{ cmd: "connect_successfully", data: "Connected" }]) && a.of("job_state").length === 0, JSON.stringify(a.got));
  await job.step(3);
  const lost = await waitFor(() => a.of("job_state").find((m) => m.state === "reporter_lost"), 10000, "reporter_lost").catch(() => null);
  check("the lost reporter reaches the browser with its reason", lost && /ended the stream/.test(lost.reason ?? ""), JSON.stringify(a.got));
  await waitFor(() => /WARNING|is gone/.test(viewer.output()), 10000, "the warning").catch(() => {});
  check("the viewer warns at the default log level", /The job's reporter at .* is gone: it ended the stream/.test(viewer.output()), viewer.output());
  // The job writes its archive a little later; the viewer keeps looking for it.
  job.child.stdin.write("archive\n");
  await job.announcement("archive ");
  const handed = await waitFor(() => a.of("__terminate")[0], 30000, "terminate").catch(() => null);
  check("with --keepalive the archive is handed over after the loss", handed && /^LOG\d{7}$/.test(handed.data.result_id ?? ""), JSON.stringify(a.got.slice(-3)));
  const lastState = a.of("job_state").at(-1);
  check("the state names the handed-over result", lastState?.state === "reporter_lost" && lastState.res_uuid === handed?.data?.result_id, JSON.stringify(lastState));
  a.socket.close();
  // A browser that comes afterwards learns it at once.
  const late = browser(url);
  await late.connected;
  await waitFor(() => late.of("job_state").length, 10000, "the late greeting");
  const lateState = late.of("job_state")[0];
  check("a late browser is greeted with the lost state and the result", lateState.state === "reporter_lost" && lateState.res_uuid === handed?.data?.result_id && late.of("connect_successfully").length === 1, JSON.stringify(late.got));
  late.socket.close();

  // ---- The run ends normally without --keepalive: a late browser sees "ended" ------------------
  const callbacks = [];
  const portal = createHttpServer((req, res) => {
    let body = "";
    req.on("data", (chunk) => (body += chunk));
    req.on("end", () => {
      callbacks.push({ method: req.method, url: req.url, body });
      res.writeHead(200, { "Content-Type": "application/json" }).end("{}");
    });
  });
  await new Promise((resolve) => portal.listen(0, "127.0.0.1", resolve));
  closers.push(() => portal.close());
  const portalOrigin = `http://127.0.0.1:${portal.address().port}`;
  const job2 = new FakeJob(binDir, path.join(work, "ended"), "ended-job", [
    { op: "start_task", name: "Task-1" },
    { op: "stop_task", result: "passed" },
    { op: "end", result: "passed" },
  ]);
  jobs.push(job2);
  await job2.ready();
  const run2 = runViewer(job2.dir, home, ["--allow-origin", "HTTP://Portal.Example:8080/", "--callback-url", `${portalOrigin}/callback`]);
  const viewer2 = { child: run2.child, ...viewerUrl(run2.child) };
  viewers.push(viewer2);
  const url2 = await viewer2.url;
  await waitFor(() => callbacks.length, 30000, "the portal call-back");
  const told = JSON.parse(callbacks[0].body);
  check("the portal is called back with where the live view listens", callbacks[0].method === "POST" && callbacks[0].url === "/callback" && told.port === Number(new URL(url2).port) && typeof told.host === "string", JSON.stringify(callbacks));
  await job2.subscribers(1);
  await job2.step(3);
  const b = browser(url2);
  await b.connected;
  await waitFor(() => b.of("job_state").length, 10000, "the late greeting");
  check("a browser that connects after the end is greeted with it", JSON.stringify(b.of("job_state")[0]) === JSON.stringify({ cmd: "job_state", state: "ended", reason: null, res_uuid: null }), JSON.stringify(b.got));
  b.socket.close();

  // ---- Pages of foreign origins are refused; the viewer's own, and named ones, pass ------------
  const own = url2.replace(/\/$/, "");
  const originCases = [
    ["no Origin (a non-browser client)", undefined, true],
    ["the viewer's own origin", own, true],
    ["the --callback-url origin", portalOrigin, true],
    ["an --allow-origin origin", "http://portal.example:8080", true],
    ["a foreign origin", "http://evil.example", false],
    ["another port on this machine", own.replace(/:(\d+)$/, (m, p) => `:${Number(p) + 1}`), false],
    ["an opaque origin", "null", false],
  ];
  for (const [name, origin, admitted] of originCases) {
    const headers = origin === undefined ? {} : { Origin: origin };
    const polling = await fetch(`${url2}socket.io/?EIO=4&transport=polling`, { headers });
    const body = await polling.text();
    if (admitted) check(`polling handshake from ${name} passes`, polling.status === 200 && body.startsWith("0{"), `${polling.status} ${body}`);
    // (An opaque origin is refused earlier, by the service's request guard, in its own words.)
    else check(`polling handshake from ${name} is refused 403 Forbidden`, polling.status === 403 && (origin === "null" || body === '{"code":4,"message":"Forbidden"}'), `${polling.status} ${body}`);
    const ws = new WebSocket(`${url2.replace(/^http/, "ws")}socket.io/?EIO=4&transport=websocket`, origin === undefined ? {} : { origin });
    const outcome = await new Promise((resolve) => {
      ws.on("message", (data) => resolve(`open ${String(data).slice(0, 1)}`));
      ws.on("unexpected-response", (req, res) => resolve(`refused ${res.statusCode}`));
      ws.on("error", (err) => resolve(`error ${err.message}`));
    });
    ws.terminate();
    check(`WebSocket from ${name} ${admitted ? "passes" : "is refused"}`, admitted ? outcome === "open 0" : outcome === "refused 403", outcome);
  }
  // The HTTP API keeps answering any origin (the page's own reads, peers' reads).
  const api = await fetch(`${url2}private/v1/standalone/results`, { headers: { Origin: "http://evil.example" } });
  check("the HTTP API keeps its any-origin header", api.headers.get("access-control-allow-origin") === "*", String(api.status));
  // A full Socket.IO client from the viewer's own page connects.
  const ownPage = browser(url2, { extraHeaders: { Origin: own } });
  const ownOk = await ownPage.connected.then(() => true, (e) => e.message);
  check("socket.io-client with the viewer's own origin connects", ownOk === true, String(ownOk));
  ownPage.socket.close();
  const foreign = browser(url2, { extraHeaders: { Origin: "http://evil.example" } });
  const foreignOk = await foreign.connected.then(() => "connected", (e) => e.message);
  check("socket.io-client from a foreign page is refused", foreignOk !== "connected", foreignOk);
  foreign.socket.close();
} catch (e) {
  tally.crashed(e);
  for (const v of viewers) console.log(v.output());
} finally {
  for (const v of viewers) await stopViewer(v.child);
  for (const j of jobs) j.close();
  for (const close of closers) close();
  rmSync(work, { recursive: true, force: true });
}
tally.finish();
