// Page URLs: a section page's place in its log survives the URL both ways, the start included,
// and a URL that names no place stays apart from one that names the start (the first error opens
// there). File pages keep their short URLs.
//
//   node --test tests/webapp/router.test.mjs
import assert from "node:assert/strict";
import { test } from "node:test";

import { parseLocation, paths } from "../../src/korvex/log/commands/static/js/router.js";

const SECTION = "/results/LOG1/sections/7";

test("a section URL names its offset, 0 included, or none", () => {
  const cases = [
    ["", null, null],
    ["?offset=0", null, 0],
    ["?mode=lines&offset=0", "lines", 0],
    ["?mode=bytes&offset=20480", "bytes", 20480],
    ["?offset=3900", null, 3900],
    ["?mode=lines", "lines", null],
    ["?offset=", null, null],
    ["?offset=-1", null, null],
    ["?offset=abc", null, null],
  ];
  for (const [search, mode, offset] of cases) {
    const r = parseLocation(SECTION, search);
    assert.deepEqual([r.name, r.rid, r.sid, r.mode, r.offset], ["section", "LOG1", "7", mode, offset], search);
  }
});

test("paths.section writes every offset it is given, 0 included, and parses back to it", () => {
  const cases = [
    [[null, undefined], SECTION],
    [[null, null], SECTION],
    [[null, 0], `${SECTION}?offset=0`],
    [["lines", 0], `${SECTION}?mode=lines&offset=0`],
    [["lines", 3900], `${SECTION}?mode=lines&offset=3900`],
    [["bytes", 0], `${SECTION}?mode=bytes&offset=0`],
    [["lines", null], `${SECTION}?mode=lines`],
  ];
  for (const [[mode, offset], want] of cases) {
    const href = paths.section("LOG1", 7, mode, offset);
    assert.equal(href, want, JSON.stringify([mode, offset]));
    const [pathname, search] = href.split("?");
    const back = parseLocation(pathname, search ? `?${search}` : "");
    assert.deepEqual([back.mode, back.offset], [mode, offset ?? null], href);
  }
});

test("file pages leave the start and the default mode out of their URLs", () => {
  assert.equal(paths.file("LOG1", "logs/a b.log", "lines", 0), "/results/LOG1/files/logs/a%20b.log");
  assert.equal(paths.file("LOG1", "a.log", "bytes", 0), "/results/LOG1/files/a.log?mode=bytes");
  assert.equal(paths.file("LOG1", "a.log", "lines", 200), "/results/LOG1/files/a.log?offset=200");
  const r = parseLocation("/results/LOG1/files/logs/a%20b.log", "");
  assert.deepEqual([r.name, r.path, r.mode, r.offset], ["file", "logs/a b.log", "lines", 0]);
});
