// One result: job meta, summary, and each script's sections as a collapsible tree.
import { h, navLink, badge, text, keyValueTable, resultClass, fillInChunks, allFields } from "./dom.js";
import { paths } from "../router.js";

const META_ROWS = [
  ["Job", "job"],
  ["Suite", "suite_name"],
  ["Submitter", "submitter"],
  ["User", "user"],
  ["Testbed", "testbed"],
  ["Host", "exec_host"],
  ["Started", "start_time"],
  ["Stopped", "stop_time"],
  ["Run time", "run_time"],
  ["Job file", "jobfile"],
  ["Job type", "job_type"],
  ["Tasks", "totaltasks"],
  ["Component", "component"],
  ["Branch", "branch"],
  ["Image", "image"],
  ["Release", "release"],
  ["Label", "label"],
  ["Archive", "archive_location"],
];

const SUMMARY_KEYS = [
  ["pass", "passed"],
  ["passx", "passx"],
  ["fail", "failed"],
  ["error", "errored"],
  ["skip", "skipped"],
  ["block", "blocked"],
  ["abort", "aborted"],
  ["unknown", "unknown"],
  ["never_run", "never run"],
];

export function summaryBar(summary) {
  if (!summary || typeof summary !== "object") return h("p", { class: "muted" }, "No summary.");
  const chips = SUMMARY_KEYS.filter(([k]) => summary[k] !== undefined && summary[k] !== 0).map(([k, label]) =>
    h("span", { class: `chip ${resultClass(k)}` }, h("b", null, text(summary[k])), " ", label),
  );
  const totals = [];
  if (summary.total_tasks !== undefined) totals.push(h("span", { class: "chip" }, h("b", null, text(summary.total_tasks)), " total"));
  if (summary.success_rate !== undefined && summary.success_rate !== 0)
    totals.push(h("span", { class: "chip" }, h("b", null, `${text(summary.success_rate)}%`), " success"));
  return h("div", { class: "summary" }, chips.length ? chips : h("span", { class: "chip" }, "no counts"), totals);
}

function metaTable(meta) {
  const rows = [["Result", meta.result ? badge(meta.result) : undefined]];
  if (meta.result_reason) rows.push(["Reason", meta.result_reason]);
  for (const [label, key] of META_ROWS) if (key in meta) rows.push([label, meta[key]]);
  return keyValueTable(rows);
}

// Children of each record by parent id; roots are records whose parent is not in the list.
function indexTree(records) {
  const ids = new Set(records.map((r) => String(r.id)));
  const children = new Map();
  const roots = [];
  for (const r of records) {
    const pid = r.parent_id === null || r.parent_id === undefined ? null : String(r.parent_id);
    if (pid === null || !ids.has(pid)) roots.push(r);
    else {
      if (!children.has(pid)) children.set(pid, []);
      children.get(pid).push(r);
    }
  }
  return { roots, children };
}

function nodeLabel(rid, r) {
  return h(
    "span",
    { class: "node" },
    badge(r.result),
    h("span", { class: "stype" }, text(r.section_type)),
    navLink(paths.section(rid, r.id), text(r.section_name ?? r.section_id ?? r.id)),
    r.run_time !== undefined && r.run_time !== null && r.run_time !== "" ? h("span", { class: "muted rt" }, `${r.run_time} s`) : null,
  );
}

// Children are built the first time a node is opened, so results with 100k sections stay fast.
function treeNode(rid, r, tree, open) {
  const kids = tree.children.get(String(r.id));
  if (!kids) return h("li", { class: `leaf ${resultClass(r.result)}` }, nodeLabel(rid, r));
  const list = h("ul", { class: "tree" });
  let built = false;
  const build = () => {
    if (built) return;
    built = true;
    fillInChunks(list, kids, (k) => treeNode(rid, k, tree, false));
  };
  const details = h("details", { class: resultClass(r.result) }, h("summary", null, nodeLabel(rid, r)), list);
  details.addEventListener("toggle", () => details.open && build());
  if (open) {
    details.open = true;
    build();
  }
  return h("li", null, details);
}

function scriptBlock(rid, script, index, openByDefault) {
  const meta = script.meta || {};
  const records = Array.isArray(script.sections) ? script.sections : [];
  const tree = indexTree(records);
  const head = h(
    "summary",
    null,
    h("span", { class: "script-name" }, text(meta.name || meta.task_id || `Script ${index + 1}`)),
    meta.task_id ? h("span", { class: "muted" }, ` ${meta.task_id}`) : null,
    meta.path ? h("span", { class: "muted" }, ` · ${meta.path}`) : null,
    records.length ? h("span", { class: "muted" }, ` · ${records.length} sections`) : null,
    records[0] ? badge(records[0].result) : null,
  );
  const body = h(
    "div",
    { class: "script-body" },
    script.summary ? summaryBar(script.summary) : null,
    records.length ? fillInChunks(h("ul", { class: "tree" }), tree.roots, (r) => treeNode(rid, r, tree, tree.roots.length === 1)) : h("p", { class: "muted" }, "No sections."),
  );
  const details = h("details", { class: "script" }, head, body);
  details.open = openByDefault;
  return details;
}

export function renderResult({ rid, result, downloadUrl, filesHref }) {
  const meta = result && typeof result.meta === "object" && result.meta ? result.meta : {};
  const scripts = Array.isArray(result?.scripts) ? result.scripts : [];
  // Open every script of a small job; a big one starts folded.
  const openAll = scripts.length <= 10;
  return [
    h("h1", null, text(meta.suite_name || meta.job || rid), " ", h("span", { class: "muted rid" }, rid)),
    h(
      "div",
      { class: "actions" },
      navLink(filesHref, "Files"),
      h("a", { href: downloadUrl, download: "", class: "btn" }, "⬇ Download archive"),
    ),
    h("section", { class: "panel" }, h("h2", null, "Summary"), summaryBar(result?.summary), metaTable(meta), allFields(meta, "All job fields")),
    h("section", { class: "panel" }, h("h2", null, `Scripts (${scripts.length})`), scripts.map((s, i) => scriptBlock(rid, s, i, openAll))),
  ];
}
