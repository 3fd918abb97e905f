// Runner of bench/socketio: our server (bench-socketio server) and the npm socket.io server
// (socketio_anchor.mjs), each pinned to one CPU, driven in alternating rounds by the same light
// WebSocket client (bench-socketio client) pinned to another.
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { availableParallelism, tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const [program] = process.argv.slice(2);
const ROUNDS = 5;
const ECHO_MS = 2000;
const BROADCAST_COUNT = 1000;
// The last two CPUs: other benchmarks of the project pin their servers to CPU 0.
const SERVER_CPU = String(Math.max(availableParallelism() - 1, 0));
const CLIENT_CPU = String(Math.max(availableParallelism() - 2, 0));
const work = mkdtempSync(path.join(tmpdir(), "bench-socketio."));
const children = [];
process.on("exit", () => {
  for (const c of children) c.kill("SIGTERM");
  rmSync(work, { recursive: true, force: true });
});

const pids = {};
// CPU seconds (user + system) the server has used so far: a figure the machine's other load
// disturbs less than wall-clock rates.
function cpuSeconds(side) {
  const fields = readFileSync(`/proc/${pids[side]}/stat`, "utf8").split(") ")[1].split(" ");
  return (Number(fields[11]) + Number(fields[12])) / 100;  // utime, stime in clock ticks
}

async function startServer(name, argv) {
  const portFile = path.join(work, `${name}.port`);
  const proc = spawn("taskset", ["-c", SERVER_CPU, ...argv, portFile], { stdio: ["ignore", "ignore", "inherit"] });
  children.push(proc);
  pids[name] = proc.pid;  // taskset execs the server: same process
  for (let i = 0; i < 200 && !existsSync(portFile); i++) await new Promise((r) => setTimeout(r, 50));
  await new Promise((r) => setTimeout(r, 100));
  return readFileSync(portFile, "utf8").trim();
}

const client = (port, mode, clients, amount) =>
  JSON.parse(execFileSync("taskset", ["-c", CLIENT_CPU, program, "client", port, mode, String(clients), String(amount)], { encoding: "utf8" }));

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const ports = {
  ours: await startServer("ours", [program, "server"]),
  anchor: await startServer("anchor", [process.execPath, path.join(here, "socketio_anchor.mjs")]),
};
const keys = ["e10", "p10", "c10", "e100", "p100", "b100"];
const figures = Object.fromEntries(Object.keys(ports).map((side) => [side, Object.fromEntries(keys.map((k) => [k, []]))]));
for (let round = 0; round < ROUNDS; round++) {
  for (const side of round % 2 ? ["anchor", "ours"] : ["ours", "anchor"]) {
    const cpu0 = cpuSeconds(side);
    const e10 = client(ports[side], "echo", 10, ECHO_MS);
    const cpu10 = ((cpuSeconds(side) - cpu0) * 1e6) / (e10.rate * (ECHO_MS / 1000));
    const e100 = client(ports[side], "echo", 100, ECHO_MS);
    const b100 = client(ports[side], "broadcast", 100, BROADCAST_COUNT);
    const got = { e10: e10.rate, p10: e10.p99_ms, c10: cpu10, e100: e100.rate, p100: e100.p99_ms, b100: b100.rate };
    keys.forEach((k) => figures[side][k].push(got[k]));
    console.log(`round ${round + 1} ${side}: echo@10 ${got.e10.toFixed(0)}/s p99 ${got.p10.toFixed(2)} ms ` +
      `(${got.c10.toFixed(1)} CPU µs each), ` +
      `echo@100 ${got.e100.toFixed(0)}/s p99 ${got.p100.toFixed(2)} ms, broadcast@100 ${got.b100.toFixed(0)} deliveries/s`);
  }
}
const m = (side, k) => median(figures[side][k]);
for (const side of ["ours", "anchor"]) {
  console.log(`${side} (median of ${ROUNDS}): echo@10 ${m(side, "e10").toFixed(0)}/s p99 ${m(side, "p10").toFixed(2)} ms ` +
    `(${m(side, "c10").toFixed(1)} server CPU µs per round trip); ` +
    `echo@100 ${m(side, "e100").toFixed(0)}/s p99 ${m(side, "p100").toFixed(2)} ms; broadcast@100 ${m(side, "b100").toFixed(0)} deliveries/s`);
}
console.log(`socketio: ours ${m("ours", "e10").toFixed(0)} round trips/s at 10 clients (p99 ${m("ours", "p10").toFixed(2)} ms), ` +
  `anchor ${m("anchor", "e10").toFixed(0)} (p99 ${m("anchor", "p10").toFixed(2)} ms), ` +
  `ratio ${(m("ours", "e10") / m("anchor", "e10")).toFixed(2)} (goal 3, p99 < 2 ms)`);
process.exit(0);
