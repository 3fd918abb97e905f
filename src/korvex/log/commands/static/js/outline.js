// The sections of one result as one ordered tree: the order people read them in, each
// section's parents, and the failures that explain a bad result.

import { resultWord, isNotPassed } from "./counts.js";

export { resultWord, filterWords } from "./counts.js";

// Results that need a person's attention: those that did not pass.
export const isFailing = isNotPassed;

// The name a section shows: its own, else its id, else its type and number. Readers leave names
// empty (an xUnit suite without a script), and an empty name is no name.
export function sectionName(rec) {
  for (const v of [rec?.section_name, rec?.section_id]) {
    if (v !== null && v !== undefined && String(v).trim() !== "") return typeof v === "object" ? JSON.stringify(v) : String(v);
  }
  const type = rec?.section_type ? String(rec.section_type) : "section";
  return `${type} ${rec?.id ?? ""}`.trim();
}

const cache = new WeakMap();

// {scripts: [{script, roots, records}], byId: Map(id → node), order: [node], failures: [node]}
// node: {rec, id, parent (node|null), children: [node], script (index), index (reading order),
// derived (see deriveResults)}.
// Failures are the sections that did not pass none of whose descendants failed: the innermost causes.
export function outline(result) {
  if (result && typeof result === "object" && cache.has(result)) return cache.get(result);
  const scripts = Array.isArray(result?.scripts) ? result.scripts : [];
  const byId = new Map();
  const order = [];
  const blocks = scripts.map((script, si) => {
    const records = Array.isArray(script?.sections) ? script.sections : [];
    const local = new Map();
    for (const rec of records) {
      const id = String(rec.id);
      const node = { rec, id, parent: null, children: [], script: si, index: -1 };
      local.set(id, node);
      if (!byId.has(id)) byId.set(id, node);
    }
    const roots = [];
    for (const node of local.values()) {
      const pid = node.rec.parent_id === null || node.rec.parent_id === undefined ? null : String(node.rec.parent_id);
      const parent = pid !== null && pid !== node.id ? local.get(pid) : undefined;
      if (parent) {
        node.parent = parent;
        parent.children.push(node);
      } else roots.push(node);
    }
    // Depth first, iteratively: deep trees must not exhaust the call stack.
    const stack = [...roots].reverse();
    while (stack.length) {
      const node = stack.pop();
      if (node.index !== -1) continue;
      node.index = order.length;
      order.push(node);
      for (let i = node.children.length - 1; i >= 0; i -= 1) stack.push(node.children[i]);
    }
    return { script, roots, records };
  });
  deriveResults(order);
  const failures = innermost(order, (rec) => isFailing(rec.result));
  const value = { scripts: blocks, byId, order, failures };
  if (result && typeof result === "object") cache.set(result, value);
  return value;
}

// Result words from worst to best, for a section that has no result of its own: what it holds
// decides. Words not listed (a reader's own) rank between what did not pass and what passed.
const SEVERITY = ["failed", "errored", "aborted", "blocked", null, "passx", "passed", "skipped", "never run"];
const severity = (word) => {
  const i = SEVERITY.indexOf(word);
  return i === -1 ? SEVERITY.indexOf(null) : i;
};
const hasResult = (rec) => rec?.result !== null && rec?.result !== undefined && String(rec.result).trim() !== "";

// node.derived: for a section without a result of its own (an xUnit or legacy XML suite), the
// worst result of the sections it holds, so a suite of failed tests never reads as having none;
// null where the section has its own result or holds none. Children come after their parents
// in reading order, so one backward walk settles every node.
function deriveResults(order) {
  for (let i = order.length - 1; i >= 0; i -= 1) {
    const node = order[i];
    node.derived = null;
    if (hasResult(node.rec)) continue;
    for (const child of node.children) {
      const word = hasResult(child.rec) ? resultWord(child.rec.result) : child.derived;
      if (word && (node.derived === null || severity(word) < severity(node.derived))) node.derived = word;
    }
  }
}

// The nodes, in reading order, that match and have no matching descendant: for failures, the
// innermost causes. A failing parent is explained by its failing child and is not counted again.
function innermost(order, matches) {
  const hasMatchingChild = new Set();
  for (const node of order) {
    if (!matches(node.rec)) continue;
    for (let p = node.parent; p && !hasMatchingChild.has(p); p = p.parent) hasMatchingChild.add(p);
  }
  return order.filter((n) => matches(n.rec) && !hasMatchingChild.has(n));
}

// The sections a status filter counts: those with one of `words` that hold none below them, the
// same way the failures are counted, so "Failures (N)" and the filter for what did not pass agree.
export function filterMatches(tree, words) {
  return words ? innermost(tree.order, (rec) => words.has(resultWord(rec.result))) : [];
}

const typeOf = (rec) => String(rec?.section_type ?? "").trim() || "section";
const plural = (n, word) => (n === 1 ? word : /(s|x|z|ch|sh)$/.test(word) ? `${word}es` : `${word}s`);

// What a list of sections counts, named, where its number differs from the summary's count
// beside it: a device-clean summary counts devices while its failures are their steps.
// {unit: "steps", within: "1 testcase"}: `within`, when some kind of section holds them and
// numbers as many as the summary, is that kind (the summary's unit), nearest first. Null when
// the numbers agree or there is no summary count: then the bare number reads right.
export function countedAs(nodes, summaryCount) {
  if (typeof summaryCount !== "number" || summaryCount === nodes.length) return null;
  const types = new Set(nodes.map((n) => typeOf(n.rec)));
  const holders = new Map();
  for (const n of nodes) {
    for (let p = n.parent; p; p = p.parent) {
      const t = typeOf(p.rec);
      if (!holders.has(t)) holders.set(t, new Set());
      holders.get(t).add(p.id);
    }
  }
  const unit = [...holders].find(([, ids]) => ids.size === summaryCount);
  return {
    unit: plural(nodes.length, types.size === 1 ? [...types][0] : "section"),
    within: unit ? `${summaryCount} ${plural(summaryCount, unit[0])}` : null,
  };
}

// Parents of a node, outermost first.
export function ancestors(node) {
  const out = [];
  for (let p = node?.parent; p; p = p.parent) out.unshift(p);
  return out;
}

// The failures before and after a section in reading order, and its own place among them.
export function failureNeighbours(tree, id) {
  const node = tree.byId.get(String(id));
  const list = tree.failures;
  if (!node) return { prev: null, next: list[0] || null, position: -1, total: list.length };
  let position = -1;
  let prev = null;
  let next = null;
  for (let i = 0; i < list.length; i += 1) {
    const f = list[i];
    if (f === node) position = i;
    else if (f.index < node.index) prev = f;
    else if (f.index > node.index && !next) next = f;
  }
  return { prev, next, position, total: list.length };
}

// Ids of the nodes matching `words` plus all their parents; null when nothing is filtered.
export function visibleIds(tree, words) {
  if (!words) return null;
  const keep = new Set();
  for (const node of tree.order) {
    if (!words.has(resultWord(node.rec.result))) continue;
    for (let n = node; n && !keep.has(n.id); n = n.parent) keep.add(n.id);
  }
  return keep;
}
