// A running job for the live tests, driven step by step from the test: its run directory
// ROOT/runinfo/NAME with a task log, and a reporter on NAME/reporter.sock speaking the job
// reporter's wire protocol (one JSON object per line, "v": 1; hello, subscribe -> events,
// testsuite -> tree). Also starts `korvex logs view --liveview` on it.
import { spawn } from "node:child_process";
import { appendFileSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import net from "node:net";
import path from "node:path";

const dt = (iso) => ({ $datetime: iso });

export class LiveJob {
  constructor(root, name) {
    this.root = root;
    this.name = name;
    this.dir = path.join(root, "runinfo", name);
    mkdirSync(this.dir, { recursive: true });
    this.taskLog = path.join(this.dir, "TaskLog.Task-1");
    writeFileSync(this.taskLog, "");
    this.subscribers = new Set();
    this.sockets = new Set();
    this.events = [];
    this.seq = 0;
    this.tree = { seq_num: 1, fullid: name, name, type: "testsuite", starttime: dt("2026-12-14T11:00:00"), tasks: [] };
  }

  async listen() {
    this.server = net.createServer((socket) => this.accept(socket));
    await new Promise((resolve) => this.server.listen(path.join(this.dir, "reporter.sock"), resolve));
  }

  accept(socket) {
    this.sockets.add(socket);
    socket.on("close", () => this.sockets.delete(socket));
    const send = (frame) => socket.write(JSON.stringify({ v: 1, ...frame }) + "\n");
    send({ type: "hello", job: this.name });
    let buffer = "";
    socket.on("error", () => {});
    socket.on("close", () => this.subscribers.delete(send));
    socket.on("data", (data) => {
      buffer += data;
      let nl;
      while ((nl = buffer.indexOf("\n")) >= 0) {
        const frame = JSON.parse(buffer.slice(0, nl));
        buffer = buffer.slice(nl + 1);
        if (frame.op === "subscribe") this.subscribers.add(send);
        else if (frame.op === "testsuite") {
          send({ type: "testsuite", data: this.tree });
          socket.end();
        }
      }
    });
  }

  subscribed() {
    return this.subscribers.size > 0;
  }

  // Sends one reporter message to every subscriber.
  report(message) {
    this.events.push(message);
    for (const send of this.subscribers) send({ type: "event", data: message });
  }

  // Appends lines to the task log; returns [begin, size] of what was written.
  write(text) {
    const begin = statSync(this.taskLog).size;
    appendFileSync(this.taskLog, text);
    return [begin, Buffer.byteLength(text)];
  }

  start(type, name, parent, extra = {}) {
    const seq = ++this.seq;
    const event = type === "testsuite" ? "start_testsuite" : `start_${type}`;
    this.report({ event, seq_num: seq, type, name, parent_seq_num: parent, starttime: dt("2026-12-14T11:00:00"), ...extra });
    return seq;
  }

  stop(type, seq, name, parent, result, extra = {}) {
    const event = type === "testsuite" ? "stop_testsuite" : `stop_${type}`;
    this.report({
      event, seq_num: seq, type, name, parent_seq_num: parent,
      starttime: dt("2026-12-14T11:00:00"), stoptime: dt("2026-12-14T11:00:05"), runtime: 5,
      result: { value: result, reason: null, data: null }, ...extra,
    });
  }

  close() {
    for (const socket of this.sockets) socket.destroy();
    this.server?.close();
  }
}

// `korvex logs view RUN_DIR --liveview` on a free port; resolves to {child, url, output()}.
export function startLiveViewer(korvex, job, { keepalive = false, home } = {}) {
  const env = { ...process.env, HOME: home, KORVEX_CONFIG: path.join(home, "korvex.yaml") };
  delete env.DISPLAY;
  delete env.BROWSER;
  const args = ["logs", "view", job.dir, "--liveview", "--no-browser", "--host", "127.0.0.1", "--port", "0"];
  if (keepalive) args.push("--keepalive");
  const child = spawn(korvex, args, { cwd: home, env, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  const url = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no URL within 30 s; output:\n${output}`)), 30000);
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
      reject(new Error(`korvex exited (${code}); output:\n${output}`));
    });
  });
  return { child, url, output: () => output };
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
