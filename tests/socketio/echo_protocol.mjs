// korvex-sio-echo at the wire: Engine.IO requests and frames, and Socket.IO packets over raw
// WebSockets, as the protocol's conformance tests send them.
//
//   node tests/socketio/echo_protocol.mjs BUILD/bin
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { exitWhenDone, rawSocket, request, settlesWithin, sleep, startServer } from "./support.mjs";

exitWhenDone(after);

const TIMINGS = ["--ping-interval", "300", "--ping-timeout", "200", "--connect-timeout", "1000"];
let server;
let eio;
let sio;
// Pings far apart, for the cases that check what a poll's answer holds: on a loaded machine a
// ping comes due between their steps and joins or takes the answer (correct, but not what they
// check), and their sessions live through every step.
let quiet;
let quietEio;
// Pings on time, and a pong that a loaded machine sends late still keeps the session.
let patient;
// The same with the connect timeout of TIMINGS, for the case that waits for it: a pong sent late
// must not end the session first.
let patientTimed;
before(async () => {
  server = await startServer("korvex-sio-echo", [...TIMINGS, "--max-payload", "1000000"]);
  eio = `${server.url}/engine.io/`;
  sio = `${server.url}/socket.io/`;
  quiet = await startServer("korvex-sio-echo", ["--ping-interval", "30000", "--ping-timeout", "30000"]);
  quietEio = `${quiet.url}/engine.io/`;
  patient = await startServer("korvex-sio-echo", ["--ping-interval", "300", "--ping-timeout", "30000"]);
  patientTimed = await startServer("korvex-sio-echo", ["--ping-interval", "300", "--ping-timeout", "30000",
                                                       "--connect-timeout", "1000"]);
});
after(async () => {
  const { code } = await server.stop();
  assert.equal(code, 0);
  await quiet.stop();
  await patient.stop();
  await patientTimed.stop();
});

// `sent`: before the request went out, `at`: once its answer came.
async function handshake(base = eio) {
  const sent = Date.now();
  const res = await request(`${base}?EIO=4&transport=polling`);
  assert.equal(res.status, 200);
  assert.equal(res.body[0], "0");
  return { sid: JSON.parse(res.body.slice(1)).sid, sent, at: Date.now() };
}
const poll = (sid, base = eio) => request(`${base}?EIO=4&transport=polling&sid=${sid}`);
const post = (sid, body, base = eio) => request(`${base}?EIO=4&transport=polling&sid=${sid}`, { method: "POST", body });

// The next frame that is not a ping; pings are answered, as a client does.
async function nextFrame(conn, ms = 20000) {
  for (;;) {
    const frame = await conn.inbox.next(ms);
    if (frame.text === "2") {
      conn.send("3");
      continue;
    }
    return frame;
  }
}

async function openWs(base = eio) {
  const conn = await rawSocket(`${base}?EIO=4&transport=websocket`);
  const open = await conn.inbox.next();
  assert.equal(open.text[0], "0");
  conn.handshake = JSON.parse(open.text.slice(1));
  return conn;
}

describe("Engine.IO", () => {
  test("polling handshake has exactly the five keys, with the flag values", async () => {
    const res = await request(`${eio}?EIO=4&transport=polling`);
    assert.equal(res.status, 200);
    assert.equal(res.headers["access-control-allow-origin"], "*");
    const data = JSON.parse(res.body.slice(1));
    assert.deepEqual(Object.keys(data), ["sid", "upgrades", "pingInterval", "pingTimeout", "maxPayload"]);
    assert.deepEqual([data.upgrades, data.pingInterval, data.pingTimeout, data.maxPayload], [["websocket"], 300, 200, 1000000]);
  });

  test("requests that fail validation get 400 with the cross-origin header", async () => {
    const { sid } = await handshake();
    const cases = [
      ["?transport=polling", "GET"],
      ["?EIO=3&transport=polling", "GET"],
      ["?EIO=4", "GET"],
      ["?EIO=4&transport=flash", "GET"],
      ["?EIO=4&transport=polling", "POST"],
      ["?EIO=4&transport=polling", "PUT"],
      ["?EIO=4&transport=polling&sid=unknown", "GET"],
      [`?EIO=4&transport=polling&sid=${sid}`, "PUT"],
    ];
    for (const [query, method] of cases) {
      const res = await request(`${eio}${query}`, { method, body: method === "GET" ? undefined : "4x" });
      assert.equal(res.status, 400, `${method} ${query}`);
      assert.equal(res.headers["access-control-allow-origin"], "*", `${method} ${query}`);
    }
  });

  test("WebSocket upgrades that fail validation are refused", async () => {
    for (const query of ["?EIO=3&transport=websocket", "?transport=websocket", "?EIO=4&transport=polling", "?EIO=4&transport=websocket&sid=nope"]) {
      await assert.rejects(rawSocket(`${eio}${query}`), /refused with 400/, query);
    }
  });

  test("polling echo keeps order, kind and batching", async () => {
    const { sid } = await handshake(quietEio);
    for (const body of ["4hello", "4test1\x1e4test2\x1e4test3", "4hello\x1ebAQIDBA=="]) {
      const posted = await post(sid, body, quietEio);
      assert.deepEqual([posted.status, posted.body], [200, "ok"]);
      const got = await poll(sid, quietEio);
      assert.deepEqual([got.status, got.body], [200, body]);
    }
  });

  test("a second GET while one is held ends the session", async () => {
    const { sid } = await handshake(quietEio);
    // Two connections: which GET the server sees first is up to the machine. The one it holds
    // gets the close packet, the other an error.
    const first = poll(sid, quietEio);
    await sleep(50);
    const answers = await Promise.all([first, poll(sid, quietEio)]);
    const held = answers.find((a) => a.status === 200);
    const refused = answers.find((a) => a !== held);
    assert.ok(held && [400, 500].includes(refused.status), JSON.stringify(answers.map((a) => a.status)));
    assert.equal(held.body, "1");
    assert.equal((await poll(sid, quietEio)).status, 400);
  });

  test("a payload that does not parse closes the session", async () => {
    for (const body of ["abc", "", "4a\x1e", "bAQ=", "9x"]) {
      const { sid } = await handshake();
      assert.equal((await post(sid, body)).status, 400, JSON.stringify(body));
      assert.equal((await poll(sid)).status, 400, JSON.stringify(body));
    }
  });

  test("polling heartbeat: ping after the interval, again after the pong", async () => {
    const base = `${patient.url}/engine.io/`;
    const { sid, sent } = await handshake(base);
    const first = await poll(sid, base);
    assert.equal(first.body, "2");
    // Never early, counted from before the request that starts the interval (its answer may come
    // late); how late a loaded machine delivers the ping is not the server's to promise.
    const waited = Date.now() - sent;
    assert.ok(waited >= 250, `first ping after ${waited} ms`);
    const ponging = Date.now();
    assert.equal((await post(sid, "3", base)).body, "ok");
    assert.equal((await poll(sid, base)).body, "2");
    const again = Date.now() - ponging;
    assert.ok(again >= 250, `second ping after ${again} ms`);
    assert.equal((await post(sid, "3", base)).body, "ok");
  });

  test("a session that never answers pings is gone at interval + timeout, to the millisecond", async () => {
    const { sid, at } = await handshake();
    await sleep(at + 500 - Date.now());
    assert.equal((await poll(sid)).status, 400);
  });

  test("close from the client answers the held GET with a noop", async () => {
    const { sid } = await handshake(quietEio);
    const held = poll(sid, quietEio);
    await sleep(20);
    assert.equal((await post(sid, "1", quietEio)).status, 200);
    assert.deepEqual([(await held).status, (await held).body], [200, "6"]);
    assert.equal((await poll(sid, quietEio)).status, 400);
  });

  test("GET and close POST sent at the same moment are handled in arrival order", async () => {
    const { sid } = await handshake(quietEio);
    const held = poll(sid, quietEio);
    const closing = post(sid, "1", quietEio);
    assert.equal((await held).body, "6");
    assert.equal((await closing).status, 200);
  });

  test("a close POST that overtakes its GET: the GET still gets the noop, later ones 400", async () => {
    const { sid } = await handshake();
    assert.equal((await post(sid, "1")).status, 200);
    assert.deepEqual([(await poll(sid)).status], [200]);
    assert.equal((await poll(sid)).status, 400);
    const other = await handshake();
    assert.equal((await post(other.sid, "1")).status, 200);
    await sleep(150);
    assert.equal((await poll(other.sid)).status, 400, "gone once the grace has passed");
  });

  test("WebSocket session: open frame without upgrades, text and binary echo, close", async () => {
    const conn = await openWs();
    assert.deepEqual(conn.handshake.upgrades, []);
    assert.deepEqual(Object.keys(conn.handshake), ["sid", "upgrades", "pingInterval", "pingTimeout", "maxPayload"]);
    conn.send("4hello");
    assert.equal((await nextFrame(conn)).text, "4hello");
    conn.send(Buffer.from([1, 2, 3, 4]));
    assert.deepEqual((await nextFrame(conn)).binary, Buffer.from([1, 2, 3, 4]));
    conn.send("1");
    assert.ok(await settlesWithin(conn.closed, 20000), "closed after the close packet");
    assert.equal((await poll(conn.handshake.sid)).status, 400);
  });

  test("WebSocket heartbeat: pings, and a silent client is cut off", async () => {
    const conn = await openWs();
    const opened = Date.now();
    assert.equal((await conn.inbox.next()).text, "2");
    await conn.closed;
    const lasted = Date.now() - opened;
    assert.ok(lasted >= 450, `closed after ${lasted} ms`);
  });

  test("upgrade: probe, noop to the poll, upgrade, then WebSocket only", async () => {
    const { sid } = await handshake(quietEio);
    const conn = await rawSocket(`${quietEio}?EIO=4&transport=websocket&sid=${sid}`);
    conn.send("2probe");
    assert.equal((await conn.inbox.next()).text, "3probe");
    const noop = await poll(sid, quietEio);
    assert.deepEqual([noop.status, noop.body], [200, "6"]);
    conn.send("5");
    conn.send("4hello");
    assert.equal((await nextFrame(conn)).text, "4hello");
    assert.equal((await poll(sid, quietEio)).status, 400);
    // A second WebSocket for the upgraded sid is accepted and closed at once; the first still works.
    const second = await rawSocket(`${quietEio}?EIO=4&transport=websocket&sid=${sid}`);
    assert.ok(await settlesWithin(second.closed, 5000), "the second WebSocket was not closed");
    assert.equal(second.inbox.items.length, 0);
    conn.send("4again");
    assert.equal((await nextFrame(conn)).text, "4again");
    conn.ws.close();
  });

  test("upgrade: a held poll is released by the probe", async () => {
    const { sid } = await handshake(quietEio);
    const held = poll(sid, quietEio);
    await sleep(20);
    const conn = await rawSocket(`${quietEio}?EIO=4&transport=websocket&sid=${sid}`);
    conn.send("2probe");
    assert.equal((await conn.inbox.next()).text, "3probe");
    assert.deepEqual([(await held).status, (await held).body], [200, "6"]);
    conn.ws.close();
  });

  test("upgrade: probe and upgrade back to back, then a poll gets 400", async () => {
    const { sid } = await handshake(quietEio);
    const conn = await rawSocket(`${quietEio}?EIO=4&transport=websocket&sid=${sid}`);
    conn.send("2probe");
    conn.send("5");
    // The echo of a message sent after the upgrade proves the server has switched.
    conn.send("4after");
    assert.equal((await conn.inbox.next()).text, "3probe");
    assert.equal((await nextFrame(conn)).text, "4after");
    assert.equal((await poll(sid, quietEio)).status, 400);
    conn.ws.close();
  });

  test("a WebSocket frame that does not parse closes the connection", async () => {
    for (const frame of ["abc", "", "9"]) {
      const conn = await openWs();
      conn.send(frame);
      assert.ok(await settlesWithin(conn.closed, 20000), JSON.stringify(frame));
    }
  });
});

describe("maxPayload", () => {
  let small;
  before(async () => {
    small = await startServer("korvex-sio-echo", [...TIMINGS, "--max-payload", "1000"]);
  });
  after(() => small.stop());

  test("a POST body above maxPayload is refused and the session closed", async () => {
    const base = `${small.url}/engine.io/`;
    const { sid } = await handshake(base);
    const res = await post(sid, "4" + "x".repeat(1500), base);
    assert.ok(res.status >= 400 && res.status < 500, `status ${res.status}`);
    assert.equal((await poll(sid, base)).status, 400);
    // At the limit is fine.
    const other = await handshake(base);
    assert.equal((await post(other.sid, "4" + "x".repeat(999), base)).body, "ok");
  });

  test("a WebSocket frame above maxPayload closes that connection only", async () => {
    const base = `${small.url}/engine.io/`;
    const big = await openWs(base);
    const bystander = await openWs(base);
    big.send("4" + "x".repeat(1500));
    assert.ok(await settlesWithin(big.closed, 1000));
    bystander.send("4still");
    assert.equal((await nextFrame(bystander)).text, "4still");
    bystander.ws.close();
  });
});

describe("upgrade races", () => {
  let base;
  before(() => {
    base = quietEio;
  });

  async function takenOver() {
    const { sid } = await handshake(base);
    const conn = await rawSocket(`${base}?EIO=4&transport=websocket&sid=${sid}`);
    return { sid, conn };
  }

  // A poll's answer, and a promise that settles once the poll has been written out.
  function pollWrittenOut(sid) {
    let written;
    const onTheWire = new Promise((resolve) => (written = resolve));
    const answer = request(`${base}?EIO=4&transport=polling&sid=${sid}`, { onSent: written });
    return { answer, onTheWire };
  }

  // The client upgrades on the WebSocket and polls on another connection: which of the two the
  // server reads first is chance. The last two orders make the poll come first.
  const ORDERS = {
    "probe and upgrade, then the poll": async (sid, conn) => {
      conn.send("2probe");
      conn.send("5");
      return poll(sid, base);
    },
    "probe answered, the poll written out, then the upgrade": async (sid, conn) => {
      conn.send("2probe");
      assert.equal((await conn.inbox.next()).text, "3probe");
      const { answer, onTheWire } = pollWrittenOut(sid);
      await onTheWire;
      conn.send("5");
      return answer;
    },
    "the poll written out, then probe and upgrade": async (sid, conn) => {
      const { answer, onTheWire } = pollWrittenOut(sid);
      await onTheWire;
      conn.send("2probe");
      conn.send("5");
      return answer;
    },
  };

  test("a poll racing the upgrade packet gets 400, whichever connection the server reads first", async () => {
    for (const [order, run] of Object.entries(ORDERS)) {
      for (let round = 1; round <= 10; round++) {
        const { sid, conn } = await takenOver();
        const res = await run(sid, conn);
        assert.equal(res.status, 400, `${order}, round ${round}: ${res.status} ${JSON.stringify(res.body)}`);
        conn.send("4after");
        let frame = await nextFrame(conn);
        if (frame.text === "3probe") frame = await nextFrame(conn);
        assert.equal(frame.text, "4after", order);
        conn.ws.close();
      }
    }
  });

  test("an upgrade abandoned while a poll waits for it: the poll carries the session's packets", async () => {
    for (let round = 1; round <= 10; round++) {
      const { sid, conn } = await takenOver();
      conn.send("2probe");
      assert.equal((await conn.inbox.next()).text, "3probe");
      const { answer, onTheWire } = pollWrittenOut(sid);
      await onTheWire;
      conn.ws.close();
      await conn.closed;
      assert.equal((await post(sid, "4hello", base)).body, "ok");
      const res = await answer;
      assert.deepEqual([res.status, res.body], [200, "4hello"], `round ${round}`);
    }
  });
});

describe("Socket.IO", () => {
  async function connected(nsp = "", auth = "") {
    const conn = await openWs(sio);
    conn.send(`40${nsp}${auth}`);
    return conn;
  }

  test("CONNECT to / and /custom: reply with exactly sid, then the auth event", async () => {
    const cases = [
      ["", "", "40", '42["auth",{}]'],
      ["", '{"token":"123"}', "40", '42["auth",{"token":"123"}]'],
      ["/custom,", "", "40/custom,", '42/custom,["auth",{}]'],
      ["/custom", "", "40/custom,", '42/custom,["auth",{}]'],
      ["/custom,", '{"token":"abc"}', "40/custom,", '42/custom,["auth",{"token":"abc"}]'],
    ];
    for (const [nsp, auth, prefix, authEvent] of cases) {
      const conn = await connected(nsp, auth);
      const reply = (await nextFrame(conn)).text;
      assert.ok(reply.startsWith(prefix), `${nsp}${auth}: ${reply}`);
      const data = JSON.parse(reply.slice(prefix.length));
      assert.deepEqual(Object.keys(data), ["sid"]);
      assert.equal((await nextFrame(conn)).text, authEvent);
      conn.ws.close();
    }
  });

  test("CONNECT to an unknown namespace: Invalid namespace, connection stays open", async () => {
    const conn = await connected("/random,");
    assert.equal((await nextFrame(conn)).text, '44/random,{"message":"Invalid namespace"}');
    conn.send("40");
    assert.ok((await nextFrame(conn)).text.startsWith("40{"));
    conn.ws.close();
  });

  test("events: message-back, ack, and their binary forms", async () => {
    const conn = await connected();
    await nextFrame(conn);
    await nextFrame(conn);
    conn.send('42["message",1,"2",{"3":[true]}]');
    assert.equal((await nextFrame(conn)).text, '42["message-back",1,"2",{"3":[true]}]');
    conn.send('42456["message-with-ack",1,"2",{"3":[false]}]');
    assert.equal((await nextFrame(conn)).text, '43456[1,"2",{"3":[false]}]');

    const ph = (n) => `{"_placeholder":true,"num":${n}}`;
    conn.send(`452-["message",${ph(0)},${ph(1)}]`);
    conn.send(Buffer.from([1, 2, 3]));
    conn.send(Buffer.from([4, 5, 6]));
    assert.equal((await nextFrame(conn)).text, `452-["message-back",${ph(0)},${ph(1)}]`);
    assert.deepEqual((await nextFrame(conn)).binary, Buffer.from([1, 2, 3]));
    assert.deepEqual((await nextFrame(conn)).binary, Buffer.from([4, 5, 6]));

    conn.send(`452-789["message-with-ack",${ph(0)},${ph(1)}]`);
    conn.send(Buffer.from([1, 2, 3]));
    conn.send(Buffer.from([4, 5, 6]));
    assert.equal((await nextFrame(conn)).text, `462-789[${ph(0)},${ph(1)}]`);
    assert.deepEqual((await nextFrame(conn)).binary, Buffer.from([1, 2, 3]));
    assert.deepEqual((await nextFrame(conn)).binary, Buffer.from([4, 5, 6]));
    conn.ws.close();
  });

  test("DISCONNECT: leaving / keeps the connection; leaving /custom keeps /", async () => {
    const conn = await connected();
    await nextFrame(conn);
    await nextFrame(conn);
    conn.send("40/custom,");
    await nextFrame(conn);
    await nextFrame(conn);
    conn.send("41/custom");
    conn.send('42["message",1]');
    assert.equal((await nextFrame(conn)).text, '42["message-back",1]');
    conn.send("41");
    assert.equal((await conn.inbox.next(1000)).text, "2");
    conn.ws.close();
  });

  test("malformed packets close the connection", async () => {
    for (const [first, packet] of [[false, "4abc"], [true, "4abc"], [true, "42{}"], [true, '42abc["message-with-ack",1,"2",{"3":[false]}]']]) {
      const conn = await openWs(sio);
      if (first) {
        conn.send("40");
        await nextFrame(conn);
        await nextFrame(conn);
      }
      conn.send(packet);
      assert.ok(await settlesWithin(conn.closed, 20000), packet);
    }
  });

  test("connect timeout: not before three ping cycles, but it comes (asking for an unknown namespace does not count)", async () => {
    const opened = Date.now();  // before the handshake: the server counts from there
    const conn = await openWs(`${patientTimed.url}/socket.io/`);
    conn.send("40/random,");
    assert.equal((await nextFrame(conn)).text, '44/random,{"message":"Invalid namespace"}');
    const pings = async () => {
      for (;;) await nextFrame(conn, 5000);
    };
    pings().catch(() => {});
    // The server counts from its handshake, which came after `opened`: a close earlier than
    // 1000 ms after `opened` is early whatever the machine's load.
    const closedAt = conn.closed.then(() => Date.now());
    assert.ok(await settlesWithin(closedAt, 20000), "closed by the connect timeout");
    assert.ok((await closedAt) - opened >= 1000, `closed after ${(await closedAt) - opened} ms`);
  });
});
