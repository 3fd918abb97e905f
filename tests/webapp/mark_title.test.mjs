// The tooltip of a mark beside a log's error line: the line's own text, its number apart.
//
//   node --test tests/webapp/mark_title.test.mjs
import assert from "node:assert/strict";
import { test } from "node:test";

import { markTitle } from "../../src/korvex/log/commands/static/js/views/log_panel.js";

test("a mark names its line's text, after its number where lines are numbered", () => {
  const long = `%SYS-3-ERROR: ${"x".repeat(300)}`;
  const cases = [
    // A line whose text begins with digits keeps them apart from its number.
    ["411: lab-host-7: %BGP-3-NOTIFICATION: sent to neighbor 10.0.0.2\n", 4000, `line ${(4000).toLocaleString()}: 411: lab-host-7: %BGP-3-NOTIFICATION: sent to neighbor 10.0.0.2`],
    ["411: lab-host-7: %BGP-3-NOTIFICATION: sent to neighbor 10.0.0.2\n", undefined, "411: lab-host-7: %BGP-3-NOTIFICATION: sent to neighbor 10.0.0.2"],
    ["Traceback (most recent call last):", 1, "line 1: Traceback (most recent call last):"],
    [`${long}\n`, undefined, long.slice(0, 200)],
    [`${long}\n`, 12, `line 12: ${long.slice(0, 200)}`],
  ];
  for (const [text, number, title] of cases) assert.equal(markTitle(text, number), title, JSON.stringify([text.slice(0, 40), number]));
});
