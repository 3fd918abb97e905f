// Runner of bench/socketio: our server (bench-socketio server) and the npm socket.io server
// (socketio_anchor.mjs), each pinned to CPU 0, driven in alternating rounds by the same light
// WebSocket client (bench-socketio client) pinned to CPU 1.
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const [program] = process.argv.slice(2);
const ROUNDS = 5;
const ECHO_MS = 2000;
const BROADCAST_COUNT = 1000;
const work = mkdtempSync(path.join(tmpdir(), "bench-socketio."));
const children = [];
process.on("exit", () => {
  for (const c of children) c.kill("SIGTERM");
  rmSync(work, { recursive: true, force: true });
});

async function startServer(name, argv) {
  const portFile = path.join(work, `${name}.port`);
  const proc = spawn("taskset", ["-c", "0", ...argv, portFile], { stdio: ["ignore", "ignore", "inherit"] });
  children.push(proc);
  for (let i = 0; i < 200 && !existsSync(portFile); i++) await new Promise((r) => setTimeout(r, 50));
  await new Promise((r) => setTimeout(r, 100));
  return readFileSync(portFile, "utf8").trim();
}

const client = (port, mode, clients, amount) =>
  JSON.parse(execFileSync("taskset", ["-c", "1", program, "client", port, mode, String(clients), String(amount)], { encoding: "utf8" }));

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const ports = {
  ours: await startServer("ours", [program, "server"]),
  anchor: await startServer("anchor", [process.execPath, path.join(here, "socketio_anchor.mjs")]),
};
const keys = ["e10", "p10", "e100", "p100", "b100"];
const figures = Object.fromEntries(Object.keys(ports).map((side) => [side, Object.fromEntries(keys.map((k) => [k, []]))]));
for (let round = 0; round < ROUNDS; round++) {
  for (const side of round % 2 ? ["anchor", "ours"] : ["ours", "anchor"]) {
    const e10 = client(ports[side], "echo", 10, ECHO_MS);
    const e100 = client(ports[side], "echo", 100, ECHO_MS);
    const b100 = client(ports[side], "broadcast", 100, BROADCAST_COUNT);
    const got = { e10: e10.rate, p10: e10.p99_ms, e100: e100.rate, p100: e100.p99_ms, b100: b100.rate };
    keys.forEach((k) => figures[side][k].push(got[k]));
    console.log(`round ${round + 1} ${side}: echo@10 ${got.e10.toFixed(0)}/s p99 ${got.p10.toFixed(2)} ms, ` +
      `echo@100 ${got.e100.toFixed(0)}/s p99 ${got.p100.toFixed(2)} ms, broadcast@100 ${got.b100.toFixed(0)} deliveries/s`);
  }
}
const m = (side, k) => median(figures[side][k]);
for (const side of ["ours", "anchor"]) {
  console.log(`${side} (median of ${ROUNDS}): echo@10 ${m(side, "e10").toFixed(0)}/s p99 ${m(side, "p10").toFixed(2)} ms; ` +
    `echo@100 ${m(side, "e100").toFixed(0)}/s p99 ${m(side, "p100").toFixed(2)} ms; broadcast@100 ${m(side, "b100").toFixed(0)} deliveries/s`);
}
console.log(`socketio: ours ${m("ours", "e10").toFixed(0)} round trips/s at 10 clients (p99 ${m("ours", "p10").toFixed(2)} ms), ` +
  `anchor ${m("anchor", "e10").toFixed(0)} (p99 ${m("anchor", "p10").toFixed(2)} ms), ` +
  `ratio ${(m("ours", "e10") / m("anchor", "e10")).toFixed(2)} (goal 3, p99 < 2 ms)`);
process.exit(0);
