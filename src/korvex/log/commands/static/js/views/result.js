// One result: what went wrong first (summary counts as filters, the failures list), then the
// job's fields and each script's sections as a collapsible tree.
import { h, navLink, badge, text, keyValueTable, resultClass, fillInChunks, allFields } from "./dom.js";
import { runTime, stamp } from "./time.js";
import { paths } from "../router.js";
import { outline, ancestors, filterWords, visibleIds, resultWord } from "../outline.js";
import { spansDays } from "../format.js";

const META_ROWS = [
  ["Job", "job"],
  ["Suite", "suite_name"],
  ["Submitter", "submitter"],
  ["User", "user"],
  ["Testbed", "testbed"],
  ["Host", "exec_host"],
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

// Summary key → the result word its filter shows.
const SUMMARY_KEYS = [
  ["pass", "passed", "passed"],
  ["passx", "passx", "passx"],
  ["fail", "failed", "failed"],
  ["error", "errored", "errored"],
  ["skip", "skipped", "skipped"],
  ["block", "blocked", "blocked"],
  ["abort", "aborted", "aborted"],
  ["unknown", "unknown", "unknown"],
  ["never_run", "never run", null],
];

// Counts of a summary; with `hrefFor` each count is a link that filters the tree by its result.
export function summaryBar(summary, { hrefFor, active } = {}) {
  if (!summary || typeof summary !== "object") return h("p", { class: "muted" }, "No summary.");
  const chips = SUMMARY_KEYS.filter(([k]) => summary[k] !== undefined && summary[k] !== 0).map(([k, label, word]) => {
    const inner = [h("b", null, text(summary[k])), " ", label];
    const cls = `chip ${resultClass(k)}${word && active === word ? " active" : ""}`;
    if (!hrefFor || !word) return h("span", { class: cls }, inner);
    const a = navLink(hrefFor(word), ...inner);
    a.className = cls;
    a.title = word === "failed" ? "Show only failed and errored sections" : `Show only ${word} sections`;
    if (active === word) a.setAttribute("aria-current", "true");
    return a;
  });
  const totals = [];
  if (summary.total_tasks !== undefined) totals.push(h("span", { class: "chip" }, h("b", null, text(summary.total_tasks)), " total"));
  if (summary.success_rate !== undefined && summary.success_rate !== 0)
    totals.push(h("span", { class: "chip" }, h("b", null, `${text(summary.success_rate)}%`), " success"));
  return h("div", { class: "summary" }, chips.length ? chips : h("span", { class: "chip" }, "no counts"), totals);
}

function metaTable(meta) {
  const multiDay = spansDays(meta.start_time, meta.stop_time);
  const rows = [
    ["Result", meta.result ? badge(meta.result) : undefined],
    ["Reason", meta.result_reason || undefined],
    ["Started", stamp(meta.start_time, { full: true })],
    ["Stopped", stamp(meta.stop_time, { full: multiDay })],
    ["Run time", runTime(meta.run_time)],
  ];
  for (const [label, key] of META_ROWS) if (key in meta) rows.push([label, meta[key]]);
  return keyValueTable(rows);
}

const sectionName = (r) => text(r.section_name ?? r.section_id ?? r.id);

function nodeLabel(rid, r) {
  return h(
    "span",
    { class: "node" },
    badge(r.result),
    h("span", { class: "stype" }, text(r.section_type)),
    navLink(paths.section(rid, r.id), sectionName(r)),
    r.run_time !== undefined && r.run_time !== null && r.run_time !== "" ? runTime(r.run_time, "muted rt") : null,
  );
}

// ctx: {rid, keep (Set of ids shown, or null for all), open (Set of ids opened), target (id)}.
// Children are built the first time a node is opened, so results with 100k sections stay fast.
function treeNode(ctx, node) {
  const r = node.rec;
  const kids = ctx.keep ? node.children.filter((k) => ctx.keep.has(k.id)) : node.children;
  const attrs = { dataset: { sid: node.id } };
  if (!kids.length) return h("li", { class: `leaf ${resultClass(r.result)}`, ...attrs }, nodeLabel(ctx.rid, r));
  const list = h("ul", { class: "tree" });
  let built = false;
  const build = () => {
    if (built) return;
    built = true;
    fillInChunks(list, kids, (k) => treeNode(ctx, k), 500, kids.findIndex((k) => ctx.open.has(k.id) || k.id === ctx.target));
  };
  const details = h("details", { class: resultClass(r.result) }, h("summary", null, nodeLabel(ctx.rid, r)), list);
  details.addEventListener("toggle", () => details.open && build());
  if (ctx.open.has(node.id)) {
    details.open = true;
    build();
  }
  return h("li", attrs, details);
}

function scriptBlock(ctx, block, index, openByDefault) {
  const meta = block.script?.meta || {};
  const roots = ctx.keep ? block.roots.filter((n) => ctx.keep.has(n.id)) : block.roots;
  const first = block.records[0];
  const head = h(
    "summary",
    null,
    h("span", { class: "script-name" }, text(meta.name || meta.task_id || `Script ${index + 1}`)),
    meta.task_id ? h("span", { class: "muted" }, ` ${meta.task_id}`) : null,
    meta.path ? h("span", { class: "muted" }, ` · ${meta.path}`) : null,
    block.records.length ? h("span", { class: "muted" }, ` · ${block.records.length} sections`) : null,
    first ? badge(first.result) : null,
  );
  const body = h(
    "div",
    { class: "script-body" },
    block.script?.summary ? summaryBar(block.script.summary) : null,
    roots.length
      ? fillInChunks(h("ul", { class: "tree" }), roots, (n) => treeNode(ctx, n), 500, roots.findIndex((n) => ctx.open.has(n.id) || n.id === ctx.target))
      : h("p", { class: "muted" }, "No sections."),
  );
  const details = h("details", { class: "script" }, head, body);
  details.open = openByDefault;
  return details;
}

// One line per innermost failure: where it sits, why it failed, how long it ran.
function failuresList(rid, tree, at) {
  if (!tree.failures.length) return h("p", { class: "empty" }, "Nothing failed: every section passed or was skipped.");
  const item = (node) => {
    const r = node.rec;
    const chain = ancestors(node).map((p) => sectionName(p.rec));
    return h(
      "li",
      { class: `failure ${resultClass(r.result)}${node.id === at ? " here" : ""}`, dataset: { sid: node.id } },
      h("div", { class: "failure-head" }, badge(r.result), navLink(paths.section(rid, r.id), sectionName(r)), r.run_time != null ? runTime(r.run_time, "muted rt") : null),
      chain.length ? h("div", { class: "muted parents" }, chain.join(" › ")) : null,
      r.result_reason ? h("div", { class: "reason" }, text(r.result_reason)) : null,
    );
  };
  return fillInChunks(h("ol", { class: "failures" }), tree.failures, item, 500, tree.failures.findIndex((n) => n.id === at));
}

// view: {status, view, at} from the URL.
export function renderResult({ rid, result, downloadUrl, filesHref, view }) {
  const meta = result && typeof result.meta === "object" && result.meta ? result.meta : {};
  const tree = outline(result);
  const status = view.status ? resultWord(view.status) : null;
  const words = filterWords(status);
  const keep = visibleIds(tree, words);
  const target = view.at && tree.byId.has(String(view.at)) ? String(view.at) : null;
  const open = new Set(keep || []);
  if (target) for (const p of ancestors(tree.byId.get(target))) open.add(p.id);
  // A lone root starts open, as a script with one tree usually has.
  if (!keep) for (const b of tree.scripts) if (b.roots.length === 1) open.add(b.roots[0].id);
  const ctx = { rid, keep, open, target };
  const hrefFor = (word) => paths.result(rid, { status: word === status ? null : word });

  const failuresHref = paths.result(rid, { view: "failures" });
  const tabs = h(
    "nav",
    { class: "tabs", "aria-label": "Result views" },
    tabLink(paths.result(rid), "All sections", !status && !view.view),
    tabLink(failuresHref, `Failures (${tree.failures.length})`, view.view === "failures"),
  );

  let main;
  if (view.view === "failures") {
    main = h("section", { class: "panel" }, h("h2", null, `Failures (${tree.failures.length})`), h("p", { class: "muted" }, "Innermost sections that did not pass, in run order, with their parents and reason."), failuresList(rid, tree, target));
  } else {
    const blocks = tree.scripts
      .map((b, i) => [b, i])
      .filter(([b]) => !keep || b.roots.some((n) => keep.has(n.id)));
    const matched = keep ? tree.order.filter((n) => words.has(resultWord(n.rec.result))).length : 0;
    const filterNote = keep
      ? h(
          "p",
          { class: "filter-note", role: "status" },
          `Showing ${matched} ${status === "failed" ? "failed or errored" : status} section${matched === 1 ? "" : "s"} and their parents. `,
          navLink(paths.result(rid), "Show all"),
        )
      : null;
    const openAll = keep ? true : tree.scripts.length <= 10;
    main = h(
      "section",
      { class: "panel" },
      h("h2", null, `Scripts (${tree.scripts.length})`),
      filterNote,
      blocks.map(([b, i]) => scriptBlock(ctx, b, i, openAll || blocks.length === 1 || (target && b.roots.some((n) => open.has(n.id) || n.id === target)))),
    );
  }

  return [
    h("h1", null, text(meta.suite_name || meta.job || rid), " ", meta.result ? badge(meta.result) : null, " ", h("span", { class: "muted rid" }, rid)),
    meta.result_reason ? h("p", { class: `lead-reason ${resultClass(meta.result)}` }, text(meta.result_reason)) : null,
    h(
      "div",
      { class: "actions" },
      navLink(filesHref, "Files"),
      h("a", { href: downloadUrl, download: "", class: "btn" }, "⬇ Download archive"),
    ),
    h("section", { class: "panel" }, h("h2", null, "Summary"), summaryBar(result?.summary, { hrefFor, active: status }), tabs),
    main,
    h("section", { class: "panel" }, h("h2", null, "Job"), metaTable(meta), allFields(meta, "All job fields")),
  ];
}

function tabLink(href, label, current) {
  const a = navLink(href, label);
  a.className = `tab${current ? " active" : ""}`;
  if (current) a.setAttribute("aria-current", "page");
  return a;
}

// Brings the section the user came from into view, marked, and moves focus to its link.
export function revealSection(root, sid) {
  if (sid === null || sid === undefined) return;
  const el = [...root.querySelectorAll("[data-sid]")].find((e) => e.dataset.sid === String(sid));
  if (!el) return;
  el.classList.add("here");
  const link = el.querySelector("a");
  el.scrollIntoView({ block: "center" });
  link?.focus({ preventScroll: true });
}
