// Where a failing section's log opens, and the page's rule of error lines that the server's scan
// follows: the table tests/fixtures/log_marks/lines.json is read here and by the server's test
// (tests/korvex/log/commands/files/error_lines_test.cpp).
//
//   node --test tests/webapp/first_error.test.mjs
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";

import { firstErrorPage } from "../../src/korvex/log/commands/static/js/first_error.js";
import { lineClass } from "../../src/korvex/log/commands/static/js/views/log_panel.js";

const table = JSON.parse(readFileSync(new URL("../fixtures/log_marks/lines.json", import.meta.url), "utf8"));

test("the page marks exactly the table's error lines", () => {
  assert.ok(table.length > 30);
  for (const { line, marked, why } of table) assert.equal(lineClass(line) === "ln-error", marked, `${why}: ${JSON.stringify(line)}`);
});

test("the log opens at the page holding the first error line, else at its start", () => {
  const cases = [
    [{ line: 2400, offset: 190000 }, "lines", 100, 2400],
    [{ line: 2399, offset: 190000 }, "lines", 100, 2300],
    [{ line: 1020, offset: 70001 }, "lines", 100, 1000],
    [{ line: 1020, offset: 70001 }, "lines", 50, 1000],
    [{ line: 0, offset: 0 }, "lines", 100, 0],
    [{ line: 7, offset: 70001 }, "bytes", 20480, 70001],
    [{ line: null, offset: null }, "lines", 100, null],
    [{ line: null, offset: null }, "bytes", 4096, null],
    [null, "lines", 100, null],
    [{ line: "12", offset: -1 }, "lines", 100, null],
    [{ line: 5, offset: 9 }, "messages", 100, null],
  ];
  for (const [found, mode, limit, want] of cases) assert.equal(firstErrorPage(found, mode, limit), want, JSON.stringify([found, mode, limit]));
});
