// The list of results in the catalogue, one row per archive.
import { h, navLink, badge, text } from "./dom.js";
import { pager } from "./pager.js";
import { paths } from "../router.js";
import { runTime, stamp } from "./time.js";
import { spansDays } from "../format.js";
import { RESULT_KEYS, resultCounts, notPassedCount, totalCount, countClass } from "../counts.js";
import { nothingReadText } from "../nothing_read.js";

// Count columns: these always, and any other result word a summary on the page counts, so the
// columns of every row add up to its total.
const ALWAYS = new Set(["pass", "fail", "error", "skip"]);
const LABELS = { pass: "Pass", passx: "Passx", fail: "Fail", error: "Error", block: "Block", abort: "Abort", skip: "Skip", unknown: "Unknown", never_run: "Never run", never_ran: "Never run" };

function countColumns(results) {
  const used = new Set(ALWAYS);
  for (const entry of results) for (const c of resultCounts(entry.summary)) if (c.count !== 0) used.add(c.key);
  const order = (key) => {
    const i = RESULT_KEYS.findIndex((k) => k.key === key);
    return i < 0 ? RESULT_KEYS.length : i;
  };
  const keys = [...used].sort((a, b) => order(a) - order(b));
  return keys.map((key) => [key, LABELS[key] || key.replace(/_/g, " ")]);
}

function summaryCells(summary, columns) {
  const counts = new Map(resultCounts(summary).map((c) => [c.key, c]));
  const cell = (key, c) => h("td", { class: `num count-${key} ${countClass(c)}` }, text(c ? c.count : summary && typeof summary === "object" ? summary[key] : undefined));
  const notPassed = notPassedCount(summary);
  return [
    h("td", { class: `num did-not-pass ${notPassed > 0 ? "bad" : "zero"}` }, text(notPassed)),
    columns.map(([key]) => cell(key, counts.get(key))),
    h("td", { class: "num count-total" }, text(totalCount(summary))),
  ];
}

function row(entry, columns) {
  const rid = entry.result_id;
  // The result page says why and offers its files view only where the archive can list them.
  if (entry.status === "errored") {
    return h(
      "tr",
      { class: "errored-row" },
      h("td", null, text(rid)),
      h("td", { colspan: 2 }, h("span", { class: "muted" }, "Could not be read: "), text(entry.archive_location), " ", navLink(paths.result(rid), "Why?")),
      h("td", null, badge("errored")),
      h("td", { colspan: 5 + columns.length }),
    );
  }
  // Nothing read: the statement instead of zero counts, which would read as a pass.
  const unread = nothingReadText(entry);
  return h(
    "tr",
    unread ? { class: "nothing-read-row" } : null,
    h("td", null, navLink(paths.result(rid), text(rid))),
    h("td", null, navLink(paths.result(rid), text(entry.job ?? entry.suite_name))),
    h("td", null, text(entry.suite_name)),
    h("td", null, badge(unread ? "no results" : entry.result || entry.status)),
    h("td", null, stamp(entry.start_time, { full: true }) ?? "–"),
    h("td", null, stamp(entry.stop_time, { full: spansDays(entry.start_time, entry.stop_time) }) ?? "–"),
    h("td", { class: "num" }, runTime(entry.run_time) ?? "–"),
    unread ? h("td", { colspan: columns.length + 2, class: "muted nothing-read" }, unread) : summaryCells(entry.summary, columns),
  );
}

export function renderResultsList({ page, offset, limit, onPage }) {
  const results = Array.isArray(page.results) ? page.results : [];
  const count = typeof page.count === "number" ? page.count : results.length;
  if (count === 0) {
    return [h("h1", null, "Results"), h("p", { class: "empty" }, "No results archive was found.")];
  }
  const columns = countColumns(results);
  return [
    h("h1", null, "Results"),
    h(
      "table",
      { class: "grid results-list" },
      h(
        "thead",
        null,
        h(
          "tr",
          null,
          ["Result id", "Job", "Suite", "Result", "Started", "Stopped", "Run time"].map((t) => h("th", null, t)),
          h("th", { class: "num", title: "Failed, errored, blocked or aborted" }, "Did not pass"),
          columns.map(([, t]) => h("th", { class: "num" }, t)),
          h("th", { class: "num" }, "Total"),
        ),
      ),
      h("tbody", null, results.map((entry) => row(entry, columns))),
    ),
    pager({ offset, limit, count, unit: "results", onGo: onPage, label: "Result pages" }),
  ];
}
