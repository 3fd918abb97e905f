// How a failure message is shown at first: its lines and indentation kept, a long one cut to its
// first lines and a bounded length.
//
//   node --test tests/webapp/reason.test.mjs
import assert from "node:assert/strict";
import { test } from "node:test";

import { reasonHead } from "../../src/korvex/log/commands/static/js/reason.js";

// GoogleTest's message as its XML report writes it.
const GTEST = "sample_test.cc:14\nExpected equality of these values:\n  half(7)\n    Which is: 3\n  4\nhalf() rounds toward zero";

test("a message keeps its line breaks and leading spaces", () => {
  const cases = [
    [GTEST, GTEST],
    ["Route check failed:\r\n  expected: 10.0.0.0/8\r\n  found: no route\r\n", "Route check failed:\n  expected: 10.0.0.0/8\n  found: no route"],
    ["one line", "one line"],
    ["", ""],
    [{ code: 3 }, '{"code":3}'],
  ];
  for (const [written, shown] of cases) {
    const r = reasonHead(written);
    assert.equal(r.head, shown, JSON.stringify(written));
    assert.equal(r.cut, false, JSON.stringify(written));
    assert.equal(r.hidden, 0);
  }
});

test("a long message shows its first lines and at most so many characters, and says what is left", () => {
  const traceback = ["Traceback (most recent call last):", ...Array.from({ length: 40 }, (_, i) => `  File "t.py", line ${i}, in f${i}`), "AssertionError: 3 != 4"].join("\n");
  const r = reasonHead(traceback, { lines: 4, chars: 400 });
  assert.equal(r.head.split("\n").length, 4);
  assert.ok(r.head.startsWith("Traceback (most recent call last):\n  File"));
  assert.equal(r.hidden, 38);
  assert.equal(r.cut, true);
  assert.equal(r.text, traceback);

  const wide = "x".repeat(5000);
  const w = reasonHead(wide, { lines: 4, chars: 400 });
  assert.equal(w.head.length, 400);
  assert.equal(w.cut, true);
  assert.equal(w.hidden, 0, "the one line is shown, if only in part");

  const exact = reasonHead("a\nb\nc\nd", { lines: 4 });
  assert.equal(exact.cut, false, "four lines fit four");
});
