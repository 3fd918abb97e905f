// One result: what went wrong first (summary counts as filters, the failures list), then the
// job's fields and each script's sections as a collapsible tree.
import { h, navLink, badge, text, keyValueTable, resultClass, fillInChunks, allFields, reasonBlock } from "./dom.js";
import { runTime, stamp } from "./time.js";
import { paths } from "../router.js";
import { outline, ancestors, filterWords, filterMatches, visibleIds, resultWord, countedAs, sectionName as nameOf } from "../outline.js";
import { RESULT_KEYS, NOT_PASSED, resultCounts, notPassedCount, notPassedText, percent } from "../counts.js";
import { spansDays } from "../format.js";
import { nothingReadText } from "../nothing_read.js";
import { CUT_NOTE } from "../reason.js";
import { namesLog } from "../section_log.js";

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

// Counts of never-run tests and keys no reader of ours writes have no section result to filter by.
const filterable = (c) => !c.key.startsWith("never_") && RESULT_KEYS.some((k) => k.key === c.key);

// Counts of a summary; with `hrefFor` each count is a link that filters the tree by its result,
// and the summary leads with how many did not pass, a link to exactly those sections.
export function summaryBar(summary, { hrefFor, active } = {}) {
  if (!summary || typeof summary !== "object") return h("p", { class: "muted" }, "No summary.");
  const counts = resultCounts(summary);
  const chips = counts.filter((c) => c.count !== 0).map((c) => {
    const inner = [h("b", null, text(c.count)), " ", c.word];
    const cls = `chip ${resultClass(c.word)}${active === c.word ? " active" : ""}`;
    if (!hrefFor || !filterable(c)) return h("span", { class: cls }, inner);
    const a = navLink(hrefFor(c.word), ...inner);
    a.className = cls;
    a.title = `Show only ${c.word} sections`;
    if (active === c.word) a.setAttribute("aria-current", "true");
    return a;
  });
  const totals = [];
  if (summary.total_tasks !== undefined) totals.push(h("span", { class: "chip" }, h("b", null, text(summary.total_tasks)), " total"));
  const rate = summary.success_rate !== 0 ? percent(summary.success_rate) : null;
  if (rate) totals.push(h("span", { class: "chip", title: `${summary.success_rate}` }, h("b", null, rate), " success"));
  let lead = null;
  const verdict = notPassedText(summary);
  if (hrefFor && verdict) {
    const bad = notPassedCount(summary) > 0;
    lead = navLink(hrefFor(NOT_PASSED), verdict);
    lead.className = `verdict ${bad ? "bad" : "good"}${active === NOT_PASSED ? " active" : ""}`;
    lead.title = "Show only the sections that did not pass: failed, errored, blocked or aborted";
    if (active === NOT_PASSED) lead.setAttribute("aria-current", "true");
  }
  return h("div", { class: "summary" }, lead, chips.length ? chips : h("span", { class: "chip" }, "no counts"), totals);
}

function metaTable(meta) {
  const multiDay = spansDays(meta.start_time, meta.stop_time);
  const rows = [
    ["Result", meta.result ? badge(meta.result) : undefined],
    ["Reason", meta.result_reason ? reasonBlock(meta.result_reason) : undefined],
    ["Started", stamp(meta.start_time, { full: true })],
    ["Stopped", stamp(meta.stop_time, { full: multiDay })],
    ["Run time", runTime(meta.run_time)],
  ];
  for (const [label, key] of META_ROWS) if (key in meta) rows.push([label, meta[key]]);
  return keyValueTable(rows);
}

const sectionName = (r) => nameOf(r);

function nodeLabel(rid, node) {
  const r = node.rec;
  return h(
    "span",
    { class: "node" },
    badge(r.result, node.derived),
    // One width for every type, so siblings' names start in one column; a longer type is cut,
    // and its tooltip holds it whole.
    h("span", { class: "stype", title: r.section_type ? String(r.section_type) : undefined }, text(r.section_type)),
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
  if (!kids.length) return h("li", { class: `leaf ${resultClass(r.result)}`, ...attrs }, nodeLabel(ctx.rid, node));
  const list = h("ul", { class: "tree" });
  let built = false;
  const build = () => {
    if (built) return;
    built = true;
    fillInChunks(list, kids, (k) => treeNode(ctx, k), 500, kids.findIndex((k) => ctx.open.has(k.id) || k.id === ctx.target));
  };
  const details = h("details", { class: resultClass(r.result) }, h("summary", null, nodeLabel(ctx.rid, node)), list);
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
  const firstNode = block.roots.find((n) => n.rec === first);
  const head = h(
    "summary",
    null,
    h("span", { class: "script-name" }, text(meta.name || meta.task_id || `Script ${index + 1}`)),
    meta.task_id ? h("span", { class: "muted" }, ` ${meta.task_id}`) : null,
    meta.path ? h("span", { class: "muted" }, ` · ${meta.path}`) : null,
    block.records.length ? h("span", { class: "muted" }, ` · ${block.records.length} sections`) : null,
    first ? badge(first.result, firstNode?.derived) : null,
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

// What a cut reason says where it ends: where its whole text is, when the test has a log.
const cutNote = (r) => (r.result_reason_cut !== true ? undefined : namesLog(r) ? `${CUT_NOTE} The whole text is in the test's log.` : CUT_NOTE);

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
      // A few lines each: the section page holds the whole message.
      r.result_reason ? reasonBlock(r.result_reason, { lines: 4, chars: 400, cls: "reason", cutNote: cutNote(r) }) : null,
    );
  };
  return fillInChunks(h("ol", { class: "failures" }), tree.failures, item, 500, tree.failures.findIndex((n) => n.id === at));
}

// In place of counts, tabs and tree when nothing was read: zeros there would read as a pass.
function nothingReadPanel(statement, filesHref) {
  return h(
    "section",
    { class: "panel nothing-read" },
    h("h2", null, "No results"),
    h("p", { class: "lead-reason", role: "status" }, statement),
    h("p", { class: "muted" }, "Nothing is known to have passed or failed. The archive's files and logs are still there: ", navLink(filesHref, "Files"), "."),
  );
}

// view: {status, view, at} from the URL.
export function renderResult({ rid, result, downloadUrl, filesHref, view }) {
  const meta = result && typeof result.meta === "object" && result.meta ? result.meta : {};
  const unread = nothingReadText(meta);
  const tree = outline(result);
  const status = view.status ? resultWord(view.status) : null;
  const words = filterWords(status);
  const keep = visibleIds(tree, words);
  const target = view.at && tree.byId.has(String(view.at)) ? String(view.at) : null;
  // "Show in tree" (view.onlyPath) opens just the way to its section: opening every section a
  // filter keeps would build thousands of rows of scripts nobody asked to see.
  const onlyPath = Boolean(target && view.onlyPath);
  const open = new Set(onlyPath ? [] : keep || []);
  if (target) for (const p of ancestors(tree.byId.get(target))) open.add(p.id);
  // A lone root starts open, as a script with one tree usually has.
  if (!keep && !onlyPath) for (const b of tree.scripts) if (b.roots.length === 1) open.add(b.roots[0].id);
  const ctx = { rid, keep, open, target };
  const hrefFor = (word) => paths.result(rid, { status: word === status ? null : word });

  const failuresHref = paths.result(rid, { view: "failures" });
  // Where the summary counts other sections than the failures (devices, their steps), the tab
  // and its note say what they count, so "1 of 3 did not pass" beside them is no contradiction.
  const failing = countedAs(tree.failures, notPassedCount(result?.summary));
  const failuresTitle = `Failures (${tree.failures.length}${failing ? ` ${failing.unit}` : ""})`;
  const failingNote = failing ? `${tree.failures.length} ${failing.unit} did not pass${failing.within ? `, in ${failing.within}` : ""}. ` : "";
  const tabs = h(
    "nav",
    { class: "tabs", "aria-label": "Result views" },
    tabLink(paths.result(rid), "All sections", !status && !view.view),
    tabLink(failuresHref, failuresTitle, view.view === "failures"),
  );

  let main;
  if (view.view === "failures") {
    main = h("section", { class: "panel" }, h("h2", null, failuresTitle), h("p", { class: "muted" }, `${failingNote}Innermost sections that did not pass, in run order, with their parents and reason.`), failuresList(rid, tree, target));
  } else {
    const blocks = tree.scripts
      .map((b, i) => [b, i])
      .filter(([b]) => !keep || b.roots.some((n) => keep.has(n.id)));
    const matches = filterMatches(tree, words);
    const matched = matches.length;
    // Named as the Failures tab is where the summary's count beside it counts something else.
    const chipCount = status === NOT_PASSED ? notPassedCount(result?.summary) : resultCounts(result?.summary).filter((c) => c.word === status).reduce((n, c) => n + c.count, 0);
    const named = keep && result?.summary ? countedAs(matches, chipCount) : null;
    const unit = named ? named.unit : `section${matched === 1 ? "" : "s"}`;
    const what = `${status === NOT_PASSED ? `${unit} that did not pass` : `${status} ${unit}`}${named?.within ? `, in ${named.within},` : ""}`;
    const filterNote = keep
      ? h("p", { class: "filter-note", role: "status" }, `Showing ${matched} ${what} and their parents. `, navLink(paths.result(rid), "Show all"))
      : null;
    const openAll = onlyPath ? false : keep ? true : tree.scripts.length <= 10;
    main = h(
      "section",
      { class: "panel" },
      h("h2", null, `Scripts (${tree.scripts.length})`),
      filterNote,
      blocks.map(([b, i]) => scriptBlock(ctx, b, i, openAll || blocks.length === 1 || (target && b.roots.some((n) => open.has(n.id) || n.id === target)))),
    );
  }

  return [
    // A result without a suite or job name is known by its id alone, said once.
    h("h1", null, text(meta.suite_name || meta.job || rid), " ", meta.result ? badge(meta.result) : null, meta.suite_name || meta.job ? [" ", h("span", { class: "muted rid" }, rid)] : null),
    meta.result_reason ? reasonBlock(meta.result_reason, { tag: "p", cls: `lead-reason ${resultClass(meta.result)}` }) : null,
    h(
      "div",
      { class: "actions" },
      navLink(filesHref, "Files"),
      h("a", { href: downloadUrl, download: "", class: "btn" }, "⬇ Download archive"),
    ),
    unread ? nothingReadPanel(unread, filesHref) : h("section", { class: "panel" }, h("h2", null, "Summary"), summaryBar(result?.summary, { hrefFor, active: status }), tabs),
    unread ? null : main,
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
