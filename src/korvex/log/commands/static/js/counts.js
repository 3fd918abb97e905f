// What a result's counts mean, in one place: the banner, the "Failures (N)" tab, the status
// filter, the summary chips and the results list all count "did not pass" the same way, so the
// numbers on one screen never contradict each other. Plain functions, no DOM: node tests them.

// Summary keys that count results, in the order they are shown, with the word a section result
// carries for them. Readers differ in the set they write (never_run from the native report,
// never_ran from the others), so every known spelling is here.
export const RESULT_KEYS = [
  { key: "pass", word: "passed" },
  { key: "passx", word: "passx" },
  { key: "fail", word: "failed", notPassed: true },
  { key: "error", word: "errored", notPassed: true },
  { key: "block", word: "blocked", notPassed: true },
  { key: "abort", word: "aborted", notPassed: true },
  { key: "skip", word: "skipped" },
  { key: "unknown", word: "unknown" },
  { key: "never_run", word: "never run" },
  { key: "never_ran", word: "never run" },
];

// Summary keys that are no result of their own: totals and the success rate.
const NOT_RESULTS = new Set(["total", "total_tasks", "applicable_tasks", "success_rate"]);

// Robot Framework writes "NOT RUN" for a keyword in a branch that was not taken.
const ALIAS = { pass: "passed", fail: "failed", error: "errored", skip: "skipped", block: "blocked", abort: "aborted", never_ran: "never run", never_run: "never run", "not run": "never run", not_run: "never run" };

// "FAILED", "fail" and "failed" all give "failed".
export function resultWord(value) {
  const v = String(value ?? "").toLowerCase();
  return ALIAS[v] || v;
}

// The results that did not pass: a person has to look at them. Skipped, unknown and never-run
// results are no failure, and passx passed.
export const NOT_PASSED_WORDS = new Set(RESULT_KEYS.filter((k) => k.notPassed).map((k) => k.word));
export const isNotPassed = (value) => NOT_PASSED_WORDS.has(resultWord(value));

// The status filter's word for "every result that did not pass".
export const NOT_PASSED = "notpassed";

// The result words a status filter shows: NOT_PASSED shows every word that did not pass, any
// other word itself. Null when nothing is filtered.
export function filterWords(status) {
  if (status === NOT_PASSED) return new Set(NOT_PASSED_WORDS);
  const w = resultWord(status);
  return w ? new Set([w]) : null;
}

const count = (v) => (typeof v === "number" && Number.isFinite(v) ? v : null);

// The known key a summary key counts under: a legacy report lists its counts by whatever word it
// likes ("errored", "failed", "Aborted"), and each is counted with the key of its result word.
function knownKey(key) {
  const lower = key.toLowerCase();
  const word = resultWord(lower);
  return RESULT_KEYS.find((k) => k.key === lower) || RESULT_KEYS.find((k) => k.word === word);
}

// Every result count a summary holds, in showing order: [{key, word, count, notPassed}], one per
// result word (never_run and never_ran are two spellings of one). Known words first; keys that
// are no result word of ours follow in the summary's own order, so columns and chips still add
// up to the total.
export function resultCounts(summary) {
  if (!summary || typeof summary !== "object") return [];
  const known = new Map();
  const other = [];
  for (const [key, value] of Object.entries(summary)) {
    const n = count(value);
    if (NOT_RESULTS.has(key) || n === null) continue;
    const k = knownKey(key);
    if (!k) other.push({ key, word: key.replace(/_/g, " "), count: n, notPassed: false });
    else if (known.has(k.word)) known.get(k.word).count += n;
    else known.set(k.word, { key: k.key, word: k.word, count: n, notPassed: Boolean(k.notPassed) });
  }
  const order = (c) => RESULT_KEYS.findIndex((k) => k.word === c.word);
  return [...[...known.values()].sort((a, b) => order(a) - order(b)), ...other];
}

// How many did not pass, by the summary; null without a summary.
export function notPassedCount(summary) {
  if (!summary || typeof summary !== "object") return null;
  return resultCounts(summary).reduce((sum, c) => sum + (c.notPassed ? c.count : 0), 0);
}

// The summary's total: its own when it has one, else the sum of its result counts.
export function totalCount(summary) {
  if (!summary || typeof summary !== "object") return null;
  const own = count(summary.total_tasks) ?? count(summary.total);
  return own ?? resultCounts(summary).reduce((sum, c) => sum + c.count, 0);
}

// "3 of 7 did not pass", "0 of 7 did not pass"; null without a summary.
export function notPassedText(summary) {
  const n = notPassedCount(summary);
  if (n === null) return null;
  const total = totalCount(summary);
  return total !== null && total >= n ? `${n} of ${total} did not pass` : `${n} did not pass`;
}

// The CSS class of a count: only a count above 0 of a result that did not pass is a warning.
export function countClass(c) {
  if (!c || !(c.count > 0)) return "zero";
  return c.notPassed ? "bad" : c.word === "passed" || c.word === "passx" ? "good" : "";
}

// 66.66666666666667 → "66.7%", 60 → "60%"; null for what is not a number.
export function percent(value) {
  const v = typeof value === "number" ? value : Number.parseFloat(String(value ?? ""));
  if (!Number.isFinite(v)) return null;
  return `${(Math.round(v * 10) / 10).toFixed(1).replace(/\.0$/, "")}%`;
}
