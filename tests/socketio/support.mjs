// Shared helpers of the Socket.IO tests: start a server binary, plain HTTP requests on fresh
// connections, raw WebSockets, and waiting with a deadline.
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const SKIP = 77;
const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, "../..");
export const binDir = process.argv[2] || path.join(repo, "build", "bin");

export function skip(why) {
  console.log(`SKIP: ${why}`);
  process.exit(SKIP);
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Starts `name` from the build's bin directory on a free port; resolves once it listens.
export async function startServer(name, args = []) {
  const binary = path.join(binDir, name);
  if (!existsSync(binary)) skip(`${binary} is not built`);
  const proc = spawn(binary, ["--port", "0", ...args], { stdio: ["ignore", "inherit", "pipe"] });
  let stderr = "";
  const port = await new Promise((resolve, reject) => {
    proc.stderr.on("data", (chunk) => {
      stderr += chunk;
      const m = /listening on http:\/\/127\.0\.0\.1:(\d+)\//.exec(stderr);
      if (m) resolve(Number(m[1]));
    });
    proc.on("exit", (code) => reject(new Error(`${name} exited (${code}) before listening: ${stderr}`)));
  });
  proc.stderr.on("data", (chunk) => process.stderr.write(chunk));
  const exited = new Promise((resolve) => proc.on("exit", (code, signal) => resolve({ code, signal })));
  return {
    port,
    url: `http://localhost:${port}`,
    proc,
    exited,
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill("SIGTERM");
      return exited;
    },
  };
}

// One request on its own connection (`Connection: close`), as the protocol tests send them.
// `onSent` runs once the whole request has been handed to the operating system.
export function request(url, { method = "GET", body, headers = {}, onSent } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, agent: false, headers: { Connection: "close", ...headers } }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString("latin1") }));
    });
    req.on("error", reject);
    if (body !== undefined) req.end(body, onSent);
    else req.end(onSent);
  });
}

// Resolves with the value of `probe()` once it is truthy; fails after `ms`. Deadlines here are
// for a loaded machine: they only bound how long a failing test takes, never what passes.
export async function waitFor(probe, ms = 20000, what = "condition") {
  const end = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(10);
  }
}

// Collects events of an emitter so a test can wait for the next one in order.
export class Inbox {
  constructor() {
    this.items = [];
    this.waiters = [];
  }
  push(item) {
    const waiter = this.waiters.shift();
    if (waiter) waiter.resolve(item);
    else this.items.push(item);
  }
  next(ms = 20000, what = "message") {
    if (this.items.length) return Promise.resolve(this.items.shift());
    return new Promise((resolve, reject) => {
      const waiter = { resolve: (v) => { clearTimeout(timer); resolve(v); } };
      const timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(waiter), 1);
        reject(new Error(`timed out waiting for ${what}`));
      }, ms);
      this.waiters.push(waiter);
    });
  }
}

// A raw WebSocket with an inbox of {text|binary} messages and a `closed` promise.
export async function rawSocket(url) {
  const { default: WebSocket } = await import("ws");
  const ws = new WebSocket(url.replace(/^http/, "ws"), { perMessageDeflate: false });
  const inbox = new Inbox();
  const closed = new Promise((resolve) => ws.on("close", resolve));
  ws.on("message", (data, isBinary) => inbox.push(isBinary ? { binary: Buffer.from(data) } : { text: data.toString() }));
  await new Promise((resolve, reject) => {
    ws.on("open", resolve);
    ws.on("error", reject);
    ws.on("unexpected-response", (req, res) => reject(new Error(`refused with ${res.statusCode}`)));
  });
  return { ws, inbox, closed, send: (data) => ws.send(data) };
}

// Whether `promise` settles within `ms`.
export async function settlesWithin(promise, ms) {
  let timer;
  const timeout = new Promise((resolve) => (timer = setTimeout(() => resolve(false), ms)));
  const done = await Promise.race([promise.then(() => true, () => true), timeout]);
  clearTimeout(timer);
  return done;
}

// A failed test can leave a client connected, which would keep Node (and so the verdict) waiting
// until the test driver's timeout. Normally the loop empties soon after the last test; if it has
// not after a while, something was left open: fail.
export function exitWhenDone(after) {
  after(() =>
    setTimeout(() => {
      console.log("# connections were left open after the tests");
      process.exit(1);
    }, 20000).unref());
}
