// Worker of bench/live: a share of the clients, so that reading 100 clients' traffic does not
// bottleneck on one JavaScript thread. workerData: {kind: "ours"|"anchor"|"sections", url, files,
// first, count}. Posts {ready} once following, then {lags} (followers) or {counts} (section
// counters, which also post {least} every 100 ms) when told "stop".
import { spawn } from "node:child_process";
import path from "node:path";
import { parentPort, workerData } from "node:worker_threads";

const { kind, url, files, first, count, clientModule } = workerData;
const now = () => Number(process.hrtime.bigint() / 1000n) / 1000;
// Write times are taken from the shared clock of performance.timeOrigin + now().
const lags = [];
const partial = new Map();
function feed(key, text) {
  const t = performance.timeOrigin + performance.now();
  const buffered = (partial.get(key) || "") + text;
  const parts = buffered.split("\n");
  partial.set(key, parts.pop());
  for (const line of parts) {
    const m = /^T(\d+\.\d+) /.exec(line);
    if (m) lags.push(t - Number(m[1]));
  }
}

const stops = [];
const counts = [];
if (kind === "sections") {
  const { io } = await import(clientModule);
  for (let i = 0; i < count; i += 1) {
    counts.push(0);
    const socket = io(`${url}liveview`, { transports: ["websocket"], reconnection: false, forceNew: true });
    socket.on("liveview", (msg) => {
      if (msg.cmd === "section" && String(msg.data?.section_name).startsWith("bulk_")) counts[i] += 1;
    });
    await new Promise((resolve, reject) => {
      socket.once("connect", resolve);
      socket.once("connect_error", reject);
    });
    stops.push(() => socket.close());
  }
  const timer = setInterval(() => parentPort.postMessage({ least: Math.min(...counts) }), 100);
  stops.push(() => clearInterval(timer));
} else if (kind === "ours") {
  const { io } = await import(clientModule);
  for (let i = first; i < first + count; i += 1) {
    const socket = io(`${url}liveview`, { transports: ["websocket"], reconnection: false, forceNew: true });
    socket.on("liveview", (msg) => {
      if (msg.cmd === "tasklog") feed(i, msg.data);
    });
    await new Promise((resolve, reject) => {
      socket.once("connect", resolve);
      socket.once("connect_error", reject);
    });
    socket.emit("liveview", { cmd: "tasklog", data: path.basename(files[i % files.length]) });
    stops.push(() => socket.close());
  }
} else {
  for (let i = first; i < first + count; i += 1) {
    const child = spawn("tail", ["-c", "+1", "-f", "--", files[i % files.length]], { stdio: ["ignore", "pipe", "ignore"] });
    child.stdout.setEncoding("utf8");
    child.stdout.on("data", (text) => feed(i, text));
    stops.push(() => child.kill());
  }
}
void now;
parentPort.postMessage({ ready: true });
parentPort.on("message", (msg) => {
  if (msg !== "stop") return;
  for (const stop of stops) stop();
  parentPort.postMessage(kind === "sections" ? { counts } : { lags });
});
