// runtime::socketio mounted in an application (korvex-sio-testapp): refusal, emit to one,
// broadcast order, server-side disconnect, vanished clients, many clients at once.
//
//   node tests/socketio/app.mjs BUILD/bin
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { dirname } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { exitWhenDone, request, skip, sleep, startServer, waitFor } from "./support.mjs";

exitWhenDone(after);

let ioClient;
try {
  ioClient = await import("socket.io-client");
} catch {
  skip("socket.io-client is not installed (npm install)");
}

// `app` pings often with a pong window of seconds (the vanished-client case ends within a few
// seconds, a late pong on a loaded machine is not taken for a vanished client); `calm` has
// production timings for the volume tests.
let app;
let calm;
before(async () => {
  app = await startServer("korvex-sio-testapp", ["--ping-interval", "300", "--ping-timeout", "3000"]);
  calm = await startServer("korvex-sio-testapp", ["--ping-interval", "25000", "--ping-timeout", "20000"]);
});
after(() => calm.stop());
after(async () => {
  const { code } = await app.stop();
  assert.equal(code, 0, "clean exit (sanitizer builds check leaks here)");
});

const json = async (path) => JSON.parse((await request(app.url + path)).body);
const events = () => json("/control/events");

async function connect(transports = ["websocket"], auth = {}, server = app) {
  const socket = ioClient.io(`${server.url}/live`, { transports, forceNew: true, reconnection: false, auth });
  await new Promise((resolve, reject) => {
    socket.once("connect", resolve);
    socket.once("connect_error", reject);
  });
  return socket;
}

test("a connect handler may refuse with a message", async () => {
  const socket = ioClient.io(`${app.url}/live`, { transports: ["websocket"], forceNew: true, reconnection: false, auth: { token: "bad" } });
  const error = await new Promise((resolve) => socket.once("connect_error", resolve));
  assert.equal(error.message, "not allowed");
  socket.close();
});

test("handlers see the socket id the client sees", async () => {
  const socket = await connect();
  const sid = await socket.timeout(20000).emitWithAck("whoami");
  assert.equal(sid, socket.id);
  assert.ok((await events()).includes(`connect ${socket.id}`));
  const id = socket.id;
  socket.disconnect();
  await waitFor(async () => (await events()).includes(`disconnect ${id} client namespace disconnect`));
});

test("a socket's handler tasks end with it", async () => {
  const socket = await connect();
  const id = socket.id;
  socket.emit("hold");
  await waitFor(async () => (await events()).includes(`hold ${id} started`), 20000, "the hold to start");
  socket.disconnect();
  await waitFor(async () => (await events()).includes(`hold ${id} cancelled`), 20000, "the hold to be cancelled");
});

test("a handler may disconnect its own socket", async () => {
  const socket = await connect();
  const id = socket.id;
  const reason = new Promise((resolve) => socket.once("disconnect", resolve));
  socket.emit("leave");
  assert.equal(await reason, "io server disconnect");
  await waitFor(async () => (await events()).includes(`disconnect ${id} server namespace disconnect`));
  assert.equal((await request(`${app.url}/health`)).body, '{"ok":true}', "the server lives on");
});

test("emit to one session reaches only it", async () => {
  const [a, b] = [await connect(["websocket"], {}, calm), await connect(["polling"], {}, calm)];
  const got = { a: [], b: [] };
  a.on("note", (d) => got.a.push(d));
  b.on("note", (d) => got.b.push(d));
  assert.equal((await request(`${calm.url}/control/emit?to=${a.id}&event=note&data=for-a`)).body, "1");
  assert.equal((await request(`${calm.url}/control/emit?to=${b.id}&event=note&data=for-b`)).body, "1");
  await waitFor(() => got.a.length && got.b.length);
  await sleep(200);
  assert.deepEqual(got, { a: ["for-a"], b: ["for-b"] });
  a.disconnect();
  b.disconnect();
});

test("a broadcast of 1,000 sequenced messages arrives complete and in order at 3 clients", async () => {
  const clients = [await connect(["websocket"], {}, calm), await connect(["websocket"], {}, calm), await connect(["polling"], {}, calm)];
  const seen = clients.map(() => []);
  clients.forEach((c, i) => c.on("seq", (n) => seen[i].push(n)));
  assert.equal((await request(`${calm.url}/control/broadcast?count=1000`)).body, "3");
  await waitFor(() => seen.every((s) => s.length >= 1000), 60000, "all messages");
  const want = Array.from({ length: 1000 }, (_, i) => i);
  for (const s of seen) assert.deepEqual(s, want);
  clients.forEach((c) => c.disconnect());
});

test("server-side disconnect is seen as io server disconnect", async () => {
  const socket = await connect(["polling", "websocket"]);
  const id = socket.id;
  const reason = new Promise((resolve) => socket.once("disconnect", resolve));
  assert.equal((await request(`${app.url}/control/disconnect?sid=${id}`)).body, "true");
  assert.equal(await reason, "io server disconnect");
  await waitFor(async () => (await events()).includes(`disconnect ${id} server namespace disconnect`));
  assert.ok(!(await json("/control/sockets")).includes(id));
});

// A client process that connects, prints its id and then hangs until killed.
async function child(transports) {
  const code = `
    const { io } = await import("socket.io-client");
    const s = io(${JSON.stringify(app.url + "/live")}, { transports: ${JSON.stringify(transports)}, reconnection: false });
    s.on("connect", () => console.log(s.id));`;
  // Run from this directory, so that the client package resolves as it does for this file
  // wherever the build directory lies.
  const cwd = dirname(fileURLToPath(import.meta.url));
  const proc = spawn(process.execPath, ["--input-type=module", "-e", code], { cwd, stdio: ["ignore", "pipe", "inherit"] });
  const sid = await new Promise((resolve, reject) => {
    proc.stdout.once("data", (d) => resolve(String(d).trim()));
    proc.once("exit", () => reject(new Error("client exited early")));
  });
  return { proc, sid };
}

// Dropped by the heartbeat (or the socket's end), well before the 45 s a production ping window
// would take.
test("a SIGKILLed client is dropped within the ping window, with its clean-up run", async () => {
  for (const transports of [["polling"], ["websocket"]]) {
    const { proc, sid } = await child(transports);
    proc.kill("SIGKILL");
    const killed = Date.now();
    const line = await waitFor(async () => (await events()).find((e) => e.startsWith(`disconnect ${sid} `)), 30000, `${transports} drop`);
    assert.ok(Date.now() - killed < 30000, `${transports}: dropped after ${Date.now() - killed} ms (${line})`);
    assert.ok(!(await json("/control/sockets")).includes(sid));
  }
});

test("200 clients connected at once, and the server still answers HTTP", async () => {
  // Production timings: with 300/200 ms a slow (sanitizer) build may rightly drop clients whose
  // pongs queue behind 200 handshakes.
  const busy = await startServer("korvex-sio-testapp", ["--ping-interval", "25000", "--ping-timeout", "20000"]);
  const url = busy.url;
  const clients = [];
  try {
    await Promise.all(Array.from({ length: 200 }, async (_, i) => {
      const socket = ioClient.io(`${url}/live`, { transports: i % 4 ? ["websocket"] : ["polling", "websocket"], forceNew: true, reconnection: false });
      clients.push(socket);
      await new Promise((resolve, reject) => {
        socket.once("connect", resolve);
        socket.once("connect_error", reject);
      });
    }));
    const sockets = async () => JSON.parse((await request(`${url}/control/sockets`)).body);
    assert.equal((await sockets()).length, 200);
    assert.equal((await request(`${url}/health`)).body, '{"ok":true}');
    const received = clients.map(() => 0);
    clients.forEach((c, i) => c.on("seq", () => received[i]++));
    await request(`${url}/control/broadcast?count=10`);
    await waitFor(() => received.every((n) => n === 10), 60000, "broadcast to 200");
    clients.forEach((c) => c.disconnect());
    await waitFor(async () => (await sockets()).length === 0, 30000, "all gone");
  } finally {
    clients.forEach((c) => c.close());
    await busy.stop();
  }
});
