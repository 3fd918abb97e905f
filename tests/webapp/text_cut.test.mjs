// Texts cut to a bounded length end between characters: a folded reason (2,000 units on the
// section page, 400 in the Failures list) and an error mark's tooltip (200) never show half an
// emoji. Where the browser has no Intl.Segmenter (Firefox before 125) the module still loads and
// cuts between code points.
//
//   node --test tests/webapp/text_cut.test.mjs
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { test } from "node:test";

import { cutText } from "../../src/korvex/log/commands/static/js/text_cut.js";
import { reasonHead } from "../../src/korvex/log/commands/static/js/reason.js";
import { markTitle } from "../../src/korvex/log/commands/static/js/views/log_panel.js";

const THUMB = "👍"; // a surrogate pair
const TONED = "👍🏽"; // two pairs: a thumb and its skin tone
const FAMILY = "👨‍👩‍👧"; // three pairs joined by two zero-width joiners
const FLAGS = "🇫🇷🇩🇪"; // two flags of two regional indicators each
const ACCENT = "e\u0301"; // e and a combining acute accent

const x = (n) => "x".repeat(n);

// [what, text, limit, the cut between characters, the cut between code points (no segmenter)]
const CASES = [
  ["short enough", `${x(8)}${TONED}`, 12, `${x(8)}${TONED}`, `${x(8)}${TONED}`],
  ["a cut on a character's end", `${x(10)}${THUMB}y`, 12, `${x(10)}${THUMB}`, `${x(10)}${THUMB}`],
  ["a surrogate pair across the limit", `${x(9)}${THUMB}y`, 10, x(9), x(9)],
  ["a skin tone across the limit", `${x(8)}${TONED}y`, 10, x(8), `${x(8)}${THUMB}`],
  ["a skin tone after the limit", `${x(8)}${TONED}y`, 11, x(8), `${x(8)}${THUMB}`],
  ["joined emoji across the limit", `${x(3)}${FAMILY}y`, 9, x(3), `${x(3)}${FAMILY.slice(0, 6)}`],
  ["joined emoji just short of the limit", `${x(3)}${FAMILY}y`, 10, x(3), `${x(3)}${FAMILY.slice(0, 6)}`],
  ["joined emoji ending on the limit", `${x(3)}${FAMILY}y`, 11, `${x(3)}${FAMILY}`, `${x(3)}${FAMILY}`],
  ["between two flags", `${x(2)}${FLAGS}`, 8, `${x(2)}${FLAGS.slice(0, 4)}`, `${x(2)}${FLAGS.slice(0, 6)}`],
  ["inside the second flag", `${x(2)}${FLAGS}`, 9, `${x(2)}${FLAGS.slice(0, 4)}`, `${x(2)}${FLAGS.slice(0, 6)}`],
  ["inside the first flag", `${x(2)}${FLAGS}`, 5, x(2), `${x(2)}${FLAGS.slice(0, 2)}`],
  ["a combining accent across the limit", `${x(4)}${ACCENT}y`, 5, x(4), `${x(4)}e`],
  ["a first character longer than the limit", `e${"\u0301".repeat(10)}`, 4, `e${"\u0301".repeat(3)}`, `e${"\u0301".repeat(3)}`],
  ["a first surrogate pair longer than the limit", `${THUMB}y`, 1, "", ""],
  ["a first skin tone longer than the limit", `${TONED}y`, 3, THUMB, THUMB],
  ["nothing at all", "abc", 0, "", ""],
];
const BY_CHARACTER = 3;
const BY_CODE_POINT = 4;

// Checks each cut, in CASES' order, against its case's text in `column`.
function checkCuts(cuts, column) {
  CASES.forEach((c, i) => {
    const [what, , limit] = c;
    const cut = cuts[i];
    assert.equal(cut, c[column], what);
    assert.ok(cut.length <= limit, `${what}: within the limit`);
    assert.ok(!/[\ud800-\udbff]$/.test(cut), `${what}: no half surrogate pair at the end`);
  });
}

test("a text is cut between characters, never inside a surrogate pair or an emoji", () => {
  checkCuts(CASES.map(([, text, limit]) => cutText(text, limit)), BY_CHARACTER);
});

test("without Intl.Segmenter the module loads and cuts between code points, never inside a surrogate pair", () => {
  // A fresh node, so that the module is loaded, not taken from this one's cache, after the
  // segmenter is gone. JSON keeps a lone surrogate in a cut as an escape.
  const textCut = new URL("../../src/korvex/log/commands/static/js/text_cut.js", import.meta.url).href;
  const script = `
    import { readFileSync } from "node:fs";
    delete Intl.Segmenter;
    const { cutText } = await import(${JSON.stringify(textCut)});
    const cases = JSON.parse(readFileSync(0, "utf8"));
    process.stdout.write(JSON.stringify(cases.map(([text, limit]) => cutText(text, limit))));
  `;
  const input = JSON.stringify(CASES.map(([, text, limit]) => [text, limit]));
  const child = spawnSync(process.execPath, ["--input-type=module", "-e", script], { input, encoding: "utf8", timeout: 60000 });
  assert.equal(child.status, 0, `the module loads without Intl.Segmenter:\n${child.stderr}`);
  checkCuts(JSON.parse(child.stdout), BY_CODE_POINT);
});

test("a folded reason and a mark's tooltip keep their limits and end on a whole character", () => {
  // [what, the shown text, the text it was cut from, its limit]
  const shown = [
    ["section page", reasonHead(`${x(1999)}${THUMB} and more`).head, `${x(1999)}${THUMB}`, 2000],
    ["section page, a skin tone", reasonHead(`${x(1998)}${TONED} and more`).head, `${x(1998)}${TONED}`, 2000],
    ["Failures list", reasonHead(`${x(397)}${FAMILY} and more`, { lines: 4, chars: 400 }).head, `${x(397)}${FAMILY}`, 400],
    ["mark", markTitle(`%SYS-3-ERROR: ${x(185)}${TONED} rest\n`), `%SYS-3-ERROR: ${x(185)}${TONED}`, 200],
    ["numbered mark", markTitle(`%SYS-3-ERROR: ${x(185)}${TONED} rest\n`, 7), `%SYS-3-ERROR: ${x(185)}${TONED}`, 200],
  ];
  for (const [what, text, from, limit] of shown) {
    const own = text.replace(/^line 7: /, "");
    assert.ok(from.startsWith(own) && own.length <= limit, `${what}: a start of the text, within ${limit} units (${own.length})`);
    assert.ok(own.endsWith("x"), `${what}: the character across the limit is left out whole: ${JSON.stringify(own.slice(-6))}`);
    assert.ok(own.length >= limit - 8, `${what}: only that character is left out (${own.length})`);
  }
  assert.equal(reasonHead(`${x(1998)}${THUMB} and more`).head, `${x(1998)}${THUMB}`, "a character ending on the limit stays");
  assert.equal(reasonHead(`${x(1999)}${THUMB} and more`).cut, true, "a cut reason still says so");
});
