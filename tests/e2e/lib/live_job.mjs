// The running job of the live tests and benchmarks: `korvex-fakejob` in step mode under
// ROOT/runinfo/NAME, its scenario given as a list of steps, each run when the test says so.
// Also starts `korvex logs view --liveview` on it.
import { spawn } from "node:child_process";
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { viewerEnv } from "./setup.mjs";

export class FakeJob {
  // options: {archiveAfter: seconds after the end to write ROOT/archive/NAME.zip}
  constructor(binDir, root, name, steps, { archiveAfter } = {}) {
    this.root = root;
    this.name = name;
    this.dir = path.join(root, "runinfo", name);
    mkdirSync(root, { recursive: true });
    const scenario = path.join(root, `${name.replace(/[^A-Za-z0-9_-]/g, "_")}.scenario.json`);
    writeFileSync(scenario, JSON.stringify({ steps }));
    const args = [root, name, "--step", "--scenario", scenario];
    if (archiveAfter !== undefined) args.push("--archive-after", String(archiveAfter));
    this.child = spawn(path.join(binDir, "korvex-fakejob"), args, { stdio: ["pipe", "pipe", "pipe"] });
    this.lines = [];
    this.waiters = [];
    this.errors = "";
    let buffer = "";
    this.child.stdout.setEncoding("utf8");
    this.child.stdout.on("data", (text) => {
      buffer += text;
      let nl;
      while ((nl = buffer.indexOf("\n")) >= 0) {
        const line = buffer.slice(0, nl);
        buffer = buffer.slice(nl + 1);
        this.lines.push(line);
        this.waiters = this.waiters.filter((w) => !w(line));
      }
    });
    this.child.stderr.on("data", (text) => {
      this.errors += text;
    });
  }

  // The next announcement that starts with `prefix` (already seen ones count).
  announcement(prefix, ms = 15000) {
    const seen = this.lines.find((l) => l.startsWith(prefix));
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`fakejob said no "${prefix}" (stderr: ${this.errors})`)), ms);
      this.waiters.push((line) => {
        if (!line.startsWith(prefix)) return false;
        clearTimeout(timer);
        resolve(line);
        return true;
      });
    });
  }

  ready() {
    return this.announcement("ready ");
  }

  // Runs the next `count` steps of the scenario and waits until they are done.
  async step(count = 1) {
    const done = new Promise((resolve, reject) => {
      this.waiters.push((line) => {
        if (line.startsWith("ok ")) resolve(line);
        else if (line.startsWith("error")) reject(new Error(`fakejob: ${line}`));
        else return false;
        return true;
      });
    });
    this.child.stdin.write(`step ${count}\n`);
    return done;
  }

  // Waits until `count` reporter subscriptions listen.
  async subscribers(count = 1) {
    this.lines = this.lines.filter((l) => !l.startsWith("subscribers "));
    this.child.stdin.write(`subscribers ${count}\n`);
    return this.announcement("subscribers ");
  }

  taskLog(task = "Task-1") {
    return path.join(this.dir, `TaskLog.${task}`);
  }

  close() {
    if (this.child.exitCode === null) {
      this.child.stdin.end();
      this.child.kill();
    }
  }
}

// `korvex logs view DIR --liveview` in `home` (see viewerEnv) on `port` (0: a free one), with
// `extra` options after the others, run by the command `wrap` when given (it must exec korvex, so
// that the child is korvex); the child process, its output piped.
export function spawnLiveViewer(korvex, dir, { keepalive = false, home, port = 0, extra = [], wrap = [] } = {}) {
  const args = ["logs", "view", dir, "--liveview", "--no-browser", "--host", "127.0.0.1", "--port", String(port)];
  if (keepalive) args.push("--keepalive");
  const command = [...wrap, korvex, ...args, ...extra];
  return spawn(command[0], command.slice(1), { cwd: home, env: viewerEnv(home), stdio: ["ignore", "pipe", "pipe"] });
}

// The live viewer on `job` (options as spawnLiveViewer's); resolves to {child, url, output()}.
export function startLiveViewer(korvex, job, options = {}) {
  const child = spawnLiveViewer(korvex, job.dir, options);
  return { child, ...viewerUrl(child) };
}

// Resolves `url` to the first URL the viewer `child` prints (slash-terminated), rejects when it
// exits first or prints none within 90 s (a loaded machine indexing a big archive root is slow);
// `output()` is all it printed so far.
export function viewerUrl(child) {
  let output = "";
  const url = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no URL within 90 s; output:\n${output}`)), 90000);
    const onData = (chunk) => {
      output += chunk;
      const m = output.match(/https?:\/\/[^\s]+/);
      if (m) {
        clearTimeout(timer);
        resolve(m[0].replace(/\/?$/, "/"));
      }
    };
    child.stdout.on("data", onData);
    child.stderr.on("data", onData);
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`korvex exited (${code}) before serving; output:\n${output}`));
    });
  });
  return { url, output: () => output };
}

export async function stopViewer(child) {
  if (child.exitCode !== null) return;
  const exited = new Promise((resolve) => child.once("exit", resolve));
  child.kill("SIGINT");
  const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
  await exited;
  clearTimeout(timer);
}

// Polls `check` until it returns a truthy value or `ms` passes.
export async function waitFor(check, ms = 5000, what = "condition") {
  const end = Date.now() + ms;
  for (;;) {
    const got = await check();
    if (got) return got;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Children of `pid` running `tail`, and its open descriptors (Linux /proc).
export function tailChildren(pid) {
  const out = [];
  for (const entry of readdirSafe("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      const comm = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
      if (Number(fields[1]) === pid && comm === "tail") out.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

function readdirSafe(dir) {
  try {
    return readdirSync(dir);
  } catch {
    return [];
  }
}

export function openDescriptors(pid) {
  return readdirSafe(`/proc/${pid}/fd`).length;
}

// A browser on "/liveview" through the npm socket.io-client's `io`: every "liveview" message and
// every "terminate" (as cmd "__terminate"), in order; `connected()` settles on the connection or
// its refusal.
export function liveBrowser(io, url) {
  const socket = io(`${url}liveview`, { transports: ["websocket"], reconnection: false, forceNew: true });
  const got = [];
  socket.on("liveview", (msg) => got.push(msg));
  socket.on("terminate", (msg) => got.push({ cmd: "__terminate", data: msg }));
  const send = (cmd, data) => socket.emit("liveview", data === undefined ? { cmd } : { cmd, data });
  const of = (cmd) => got.filter((m) => m.cmd === cmd);
  const connected = () => new Promise((resolve, reject) => {
    if (socket.connected) resolve();
    socket.once("connect", resolve);
    socket.once("connect_error", reject);
  });
  return { socket, got, send, of, connected };
}
