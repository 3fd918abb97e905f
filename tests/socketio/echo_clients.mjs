// The npm engine.io-client and socket.io-client against korvex-sio-echo: polling with the
// upgrade, and WebSocket only.
//
//   node tests/socketio/echo_clients.mjs BUILD/bin
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { exitWhenDone, Inbox, request, skip, startServer } from "./support.mjs";

exitWhenDone(after);

let eioClient, ioClient;
try {
  eioClient = await import("engine.io-client");
  ioClient = await import("socket.io-client");
} catch {
  skip("engine.io-client or socket.io-client is not installed (npm install)");
}

let server;
before(async () => {
  // Pings every 300 ms, so a test sees several cycles; a pong may be late by seconds on a loaded
  // machine without the session being dropped.
  server = await startServer("korvex-sio-echo", ["--ping-interval", "300", "--ping-timeout", "10000", "--connect-timeout", "20000"]);
});
after(async () => {
  const { code } = await server.stop();
  assert.equal(code, 0);
});

const TRANSPORTS = [
  ["polling with upgrade", ["polling", "websocket"]],
  ["WebSocket only", ["websocket"]],
  ["polling only", ["polling"]],
];

function once(emitter, event, ms = 20000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no ${event} within ${ms} ms`)), ms);
    emitter.once(event, (...args) => {
      clearTimeout(timer);
      resolve(args);
    });
  });
}

describe("engine.io-client", () => {
  for (const [name, transports] of TRANSPORTS) {
    test(`${name}: text and binary echo, and it outlives several ping cycles`, async () => {
      const socket = new eioClient.Socket(server.url, { path: "/engine.io/", transports });
      const inbox = new Inbox();
      socket.on("message", (data) => inbox.push(data));
      await once(socket, "open");
      if (transports.length > 1) {
        await once(socket, "upgrade");
        assert.equal(socket.transport.name, "websocket");
      }
      socket.send("hello");
      assert.equal(await inbox.next(), "hello");
      socket.send(new Uint8Array([1, 2, 3, 4]));
      assert.deepEqual([...new Uint8Array(await inbox.next())], [1, 2, 3, 4]);
      await new Promise((resolve) => setTimeout(resolve, 1200));
      assert.equal(socket.readyState, "open");
      socket.send("still");
      assert.equal(await inbox.next(), "still");
      socket.close();
    });
  }
});

describe("socket.io-client", () => {
  for (const [name, transports] of TRANSPORTS) {
    test(`${name}: auth, echo, binary and acks on / and /custom`, async () => {
      for (const nsp of ["/", "/custom"]) {
        const socket = ioClient.io(server.url + nsp, { transports, forceNew: true, reconnection: false, auth: { token: "123" } });
        const [auth] = await once(socket, "auth");
        assert.deepEqual(auth, { token: "123" });
        assert.ok(socket.id);

        socket.emit("message", 1, "2", { 3: [true] });
        assert.deepEqual(await once(socket, "message-back"), [1, "2", { 3: [true] }]);

        socket.emit("message", Buffer.from([1, 2, 3]), { nested: Buffer.from([4, 5, 6]) });
        const [first, second] = await once(socket, "message-back");
        assert.deepEqual([...first], [1, 2, 3]);
        assert.deepEqual([...second.nested], [4, 5, 6]);

        const acked = await new Promise((resolve) => socket.emit("message-with-ack", 1, "2", { 3: [false] }, (...args) => resolve(args)));
        assert.deepEqual(acked, [1, "2", { 3: [false] }]);
        const binaryAck = await socket.timeout(20000).emitWithAck("message-with-ack", Buffer.from([7, 7]));
        assert.deepEqual([...binaryAck], [7, 7]);
        socket.disconnect();
      }
    });
  }

  test("a namespace the server does not have: Invalid namespace", async () => {
    const socket = ioClient.io(server.url + "/random", { transports: ["websocket"], forceNew: true, reconnection: false });
    const [error] = await once(socket, "connect_error");
    assert.equal(error.message, "Invalid namespace");
    socket.close();
  });

  test("EIO=3 is refused", async () => {
    const res = await request(`${server.url}/socket.io/?EIO=3&transport=polling`);
    assert.equal(res.status, 400);
  });
});
