// The web app's human forms of run times: what the pages show for a number of seconds.
//   node --test tests/webapp/format.test.mjs
import { test } from "node:test";
import assert from "node:assert/strict";
import { duration, durationTitle } from "../../src/korvex/log/commands/static/js/format.js";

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

// Every form a run time reaches the pages in: xUnit and device-clean write clocks, Robot Framework
// clocks with a fraction, Python-made reports timedelta texts with days, negative ones too.
test("a run time reads the same in every form the readers write", () => {
  const cases = [
    [3725, "1h 02m 05s", "3725 seconds"],
    ["3725", "1h 02m 05s", "3725 seconds"],
    ["1:02:05", "1h 02m 05s", "1:02:05 (3725 seconds)"],
    ["0:00:12", "12s", "0:00:12 (12 seconds)"],
    ["00:00:00", "0s", "00:00:00 (0 seconds)"],
    [0.09, "90ms", "0.09 seconds"],
    ["0:00:00.090000", "90ms", "0:00:00.090000 (0.09 seconds)"],
    ["0:04:30.5", "4m 31s", "0:04:30.5 (270.5 seconds)"],
    ["1 day, 1:00:00", "1d 1h", "1 day, 1:00:00 (90000 seconds)"],
    ["2 days, 14:00:00", "2d 14h", "2 days, 14:00:00 (223200 seconds)"],
    [-1, "-1s", "-1 seconds"],
    ["-1 day, 23:59:59", "-1s", "-1 day, 23:59:59 (-1 seconds)"],
    ["-1 day, 23:59:59.750000", "-250ms", "-1 day, 23:59:59.750000 (-0.25 seconds)"],
  ];
  for (const [value, shown, title] of cases) {
    assert.equal(duration(value), shown, `duration(${JSON.stringify(value)})`);
    assert.equal(durationTitle(value), title, `durationTitle(${JSON.stringify(value)})`);
  }
});

test("what is not a duration has no human form", () => {
  for (const value of [null, undefined, "", "soon", "1:02", "1:2:3", "12s", "1 week, 0:00:00", Number.NaN, Number.POSITIVE_INFINITY]) {
    assert.equal(duration(value), null, `duration(${String(value)})`);
  }
});
