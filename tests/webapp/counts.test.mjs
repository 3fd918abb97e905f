// The web app's one rule of what "did not pass" counts, as tables over the summary words every
// reader writes, and its agreement with the failures the result page lists.
//
//   node --test tests/webapp/counts.test.mjs
import assert from "node:assert/strict";
import { test } from "node:test";

import { NOT_PASSED, countClass, filterWords, isNotPassed, notPassedCount, notPassedText, percent, resultCounts, resultWord, totalCount } from "../../src/korvex/log/commands/static/js/counts.js";
import { filterMatches, outline, sectionName } from "../../src/korvex/log/commands/static/js/outline.js";

// One summary word at a time: [key, did not pass].
const WORDS = [
  ["pass", false],
  ["passx", false],
  ["fail", true],
  ["error", true],
  ["block", true],
  ["abort", true],
  ["skip", false],
  ["unknown", false],
  ["never_run", false],
  ["never_ran", false],
];

test("each summary word counts as did not pass or not, and shows as its own count", () => {
  for (const [key, bad] of WORDS) {
    const summary = { [key]: 2, success_rate: 50, total_tasks: 2, applicable_tasks: 2 };
    assert.equal(notPassedCount(summary), bad ? 2 : 0, key);
    assert.deepEqual(resultCounts(summary).map((c) => [c.key, c.count, c.notPassed]), [[key, 2, bad]], key);
    assert.equal(countClass(resultCounts(summary)[0]), bad ? "bad" : key.startsWith("pass") ? "good" : "", key);
    assert.equal(countClass(resultCounts({ [key]: 0 })[0]), "zero", `${key}: a count of 0 is no warning`);
  }
});

// Summaries as the readers write them: [what, summary, did not pass, total].
const SUMMARIES = [
  // The native report of the demo: blocked and passx beside the usual four.
  ["native", { pass: 2, passx: 1, fail: 1, skip: 1, unknown: 0, block: 1, abort: 0, error: 1, success_rate: 42.9, never_run: 0, total_tasks: 7, applicable_tasks: 6 }, 3, 7],
  ["native, one of each", { pass: 1, passx: 1, fail: 1, skip: 1, unknown: 1, block: 1, abort: 1, error: 1, success_rate: 25, never_run: 1, total_tasks: 9, applicable_tasks: 8 }, 4, 9],
  ["xUnit", { error: 1, fail: 2, skip: 1, pass: 6, never_ran: 0, block: 0, passx: 0, unknown: 0, total_tasks: 10, applicable_tasks: 9 }, 3, 10],
  ["Robot Framework", { abort: 0, applicable_tasks: 5, block: 0, error: 0, fail: 2, never_ran: 0, pass: 3, passx: 0, skip: 0, total_tasks: 5, unknown: 0 }, 2, 5],
  ["raw", { pass: 0, passx: 0, fail: 0, abort: 0, block: 0, skip: 0, error: 0, total_tasks: 0, applicable_tasks: 0 }, 0, 0],
  // A legacy report lists what it likes: a word we do not know still adds up to the total.
  ["legacy with a word of its own", { pass: 3, fail: 1, warn: 2, skip: 1, success_rate: 50, total_tasks: 7, applicable_tasks: 6 }, 1, 7],
  ["no total", { pass: 2, fail: 1 }, 1, 3],
  // The legacy XML report names its counts as it likes: "errored" did not pass as "error" does.
  ["legacy with errored", { pass: 4, fail: 1, errored: 1, skip: 0, success_rate: 66.7, total_tasks: 6, applicable_tasks: 6 }, 2, 6],
  ["legacy in result words", { passed: 3, failed: 1, Aborted: 1, blocked: 1, skipped: 1, total_tasks: 7, applicable_tasks: 6 }, 3, 7],
];

test("the counts of every reader's summary add up to its total", () => {
  for (const [what, summary, bad, total] of SUMMARIES) {
    const counts = resultCounts(summary);
    assert.equal(notPassedCount(summary), bad, what);
    assert.equal(totalCount(summary), total, what);
    assert.equal(counts.reduce((sum, c) => sum + c.count, 0), total, `${what}: the counts add up`);
    assert.ok(!counts.some((c) => ["success_rate", "total_tasks", "applicable_tasks"].includes(c.key)), `${what}: no total shown as a result`);
  }
  assert.equal(notPassedText(SUMMARIES[0][1]), "3 of 7 did not pass");
  assert.equal(notPassedText({ pass: 4, total_tasks: 4 }), "0 of 4 did not pass");
  assert.deepEqual(resultCounts(SUMMARIES[5][1]).map((c) => c.word), ["passed", "failed", "skipped", "warn"]);
});

test("every spelling of a summary word counts under its one key, so no column or chip shows twice", () => {
  const cases = [
    [{ pass: 4, fail: 1, errored: 1, skip: 0 }, [["pass", 4], ["fail", 1], ["error", 1], ["skip", 0]]],
    [{ passed: 3, failed: 1, Aborted: 1, blocked: 1, skipped: 1 }, [["pass", 3], ["fail", 1], ["block", 1], ["abort", 1], ["skip", 1]]],
    // Two spellings of one word in one summary add up.
    [{ error: 1, errored: 2, never_run: 1, never_ran: 1 }, [["error", 3], ["never_run", 2]]],
  ];
  for (const [summary, want] of cases) {
    const counts = resultCounts(summary);
    assert.deepEqual(counts.map((c) => [c.key, c.count]), want, JSON.stringify(summary));
    assert.ok(counts.every((c) => c.notPassed === isNotPassed(c.word)), `${JSON.stringify(summary)}: each count knows whether it passed`);
  }
  assert.equal(notPassedText({ pass: 4, fail: 1, errored: 1, skip: 0, total_tasks: 6 }), "2 of 6 did not pass");
});

test("what is no summary or no number counts nothing", () => {
  for (const summary of [null, undefined, "7", 7, []]) {
    assert.equal(notPassedCount(summary), Array.isArray(summary) ? 0 : null, String(summary));
  }
  assert.equal(notPassedText(null), null);
  assert.deepEqual(resultCounts({ fail: "2", error: null, block: Number.NaN, pass: 1 }).map((c) => c.key), ["pass"]);
});

test("section results: every spelling of a word that did not pass, and nothing else", () => {
  for (const word of ["failed", "FAILED", "fail", "errored", "ERROR", "error", "blocked", "block", "aborted", "Abort"]) assert.ok(isNotPassed(word), word);
  for (const word of ["passed", "PASSX", "skipped", "unknown", "running", "", null, undefined]) assert.ok(!isNotPassed(word), String(word));
  assert.deepEqual([...filterWords(NOT_PASSED)].sort(), ["aborted", "blocked", "errored", "failed"]);
  assert.deepEqual([...filterWords("FAIL")], ["failed"]);
  assert.equal(filterWords(null), null);
});

test("every result a reader writes reads as one of the page's own words", () => {
  const WRITTEN = [
    ["PASSED", "passed"],
    ["pass", "passed"],
    ["FAIL", "failed"],
    ["error", "errored"],
    ["Abort", "aborted"],
    ["SKIP", "skipped"],
    ["never_ran", "never run"],
    // Robot Framework's keyword in a branch not taken.
    ["NOT RUN", "never run"],
    ["not_run", "never run"],
  ];
  for (const [written, word] of WRITTEN) assert.equal(resultWord(written), word, written);
  assert.ok(!isNotPassed("NOT RUN"), "a keyword that never ran did not fail");
});

test("the failures tab and the filter of what did not pass count the same sections", () => {
  const rec = (id, parent, result) => ({ id, parent_id: parent, result });
  // A failed test case explained by a failed step in a failed step; an errored one; a blocked
  // one; a passed one with a skipped step.
  const tree = outline({
    scripts: [
      { sections: [rec("1", null, "failed"), rec("2", "1", "failed"), rec("3", "2", "failed"), rec("4", "1", "passed"), rec("5", null, "errored")] },
      { sections: [rec("6", null, "blocked"), rec("7", null, "passed"), rec("8", "7", "skipped")] },
    ],
  });
  const ids = (nodes) => nodes.map((n) => n.id);
  assert.deepEqual(ids(tree.failures), ["3", "5", "6"]);
  assert.deepEqual(ids(filterMatches(tree, filterWords(NOT_PASSED))), ids(tree.failures));
  assert.deepEqual(ids(filterMatches(tree, filterWords("failed"))), ["3"], "a failed parent is not counted again");
  assert.deepEqual(ids(filterMatches(tree, filterWords("skipped"))), ["8"]);
  assert.deepEqual(ids(filterMatches(tree, null)), []);
});

// Success rates as readers give them: [value, shown].
const RATES = [
  [66.66666666666667, "66.7%"],
  [60, "60%"],
  [60.0, "60%"],
  [99.96, "100%"],
  [0.04, "0%"],
  [42.85, "42.9%"],
  ["33.333", "33.3%"],
  ["n/a", null],
  [null, null],
];

test("percentages are rounded to one decimal", () => {
  for (const [value, want] of RATES) assert.equal(percent(value), want, String(value));
});

// Section records: [record, name shown].
const NAMES = [
  [{ id: "1", section_name: "", section_id: "pytest", section_type: "testscript" }, "pytest"],
  [{ id: "1", section_name: "", section_id: "", section_type: "testscript" }, "testscript 1"],
  [{ id: "2", section_name: null, section_id: null }, "section 2"],
  [{ id: "3", section_name: "test_one", section_id: "x" }, "test_one"],
  [{ id: "4", section_name: "  ", section_id: 0 }, "0"],
];

test("a section with an empty name shows something meaningful", () => {
  for (const [rec, want] of NAMES) assert.equal(sectionName(rec), want, JSON.stringify(rec));
});

test("a section without a result of its own is shown with the worst result of what it holds", () => {
  const rec = (id, parent, result) => ({ id, parent_id: parent, result });
  const tree = outline({
    scripts: [
      // An xUnit suite of a passed, a failed and a skipped test case, with a nested suite of one
      // errored case; a second suite of passes and skips; an empty one.
      { sections: [rec("1", null, ""), rec("2", "1", "passed"), rec("3", "1", "fail"), rec("4", "1", "skip"), rec("5", "1", ""), rec("6", "5", "error")] },
      { sections: [rec("7", null, ""), rec("8", "7", "PASS"), rec("9", "7", "SKIP")] },
      { sections: [rec("10", null, ""), rec("11", "10", "")] },
      // Only skips; a suite's own result stands.
      { sections: [rec("12", null, null), rec("13", "12", "skipped"), rec("14", null, "failed"), rec("15", "14", "passed")] },
    ],
  });
  const derived = (id) => tree.byId.get(id).derived;
  assert.equal(derived("1"), "failed", "failed beats errored, skipped and passed");
  assert.equal(derived("5"), "errored");
  assert.equal(derived("7"), "passed", "passed beats skipped");
  assert.equal(derived("10"), null, "nothing below has a result");
  assert.equal(derived("11"), null);
  assert.equal(derived("12"), "skipped");
  assert.equal(derived("14"), null, "a section with a result of its own keeps it");
  assert.equal(derived("3"), null);
});
