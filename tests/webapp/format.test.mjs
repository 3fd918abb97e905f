// The web app's human forms of run times: what the pages show for a number of seconds.
//   node --test tests/webapp/format.test.mjs
import { test } from "node:test";
import assert from "node:assert/strict";
import { duration } from "../../src/korvex/log/commands/static/js/format.js";

test("durations read as people write them", () => {
  const cases = [
    [0, "0s"], [0.0004, "0ms"], [0.25, "250ms"], [0.9994, "999ms"],
    [1, "1s"], [1.6, "1.6s"], [2.25, "2.3s"], [3.1, "3.1s"], [9.94, "9.9s"], [9.96, "10s"],
    [12.3, "12s"], [59.4, "59s"], [59.6, "1m 00s"], [125, "2m 05s"], [3599.6, "1h 00m 00s"],
    [3723, "1h 02m 03s"], [86400, "1d 0h"], [223200, "2d 14h"],
    ["7.5", "7.5s"], ["0", "0s"],
  ];
  for (const [seconds, shown] of cases) assert.equal(duration(seconds), shown, `duration(${JSON.stringify(seconds)})`);
});

test("what is not a duration has no human form", () => {
  for (const value of [null, undefined, "", "soon", -1, Number.NaN, Number.POSITIVE_INFINITY]) {
    assert.equal(duration(value), null, `duration(${String(value)})`);
  }
});
