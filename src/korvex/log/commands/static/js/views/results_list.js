// The list of results in the catalogue, one row per archive.
import { h, navLink, badge, text } from "./dom.js";
import { pager } from "./pager.js";
import { paths } from "../router.js";
import { runTime, stamp } from "./time.js";
import { spansDays } from "../format.js";

const COUNTS = [
  ["pass", "Pass"],
  ["fail", "Fail"],
  ["error", "Error"],
  ["skip", "Skip"],
  ["total_tasks", "Total"],
];

function summaryCells(summary) {
  return COUNTS.map(([key]) => {
    const v = summary && typeof summary === "object" ? summary[key] : undefined;
    return h("td", { class: `num count-${key}` }, text(v));
  });
}

function row(entry) {
  const rid = entry.result_id;
  if (entry.status === "errored") {
    return h(
      "tr",
      { class: "errored-row" },
      h("td", null, text(rid)),
      h("td", { colspan: 2 }, h("span", { class: "muted" }, "Could not be read: "), text(entry.archive_location), " ", navLink(paths.files(rid), "Browse its files")),
      h("td", null, badge("errored")),
      h("td", { colspan: 3 + COUNTS.length }),
    );
  }
  return h(
    "tr",
    null,
    h("td", null, navLink(paths.result(rid), text(rid))),
    h("td", null, navLink(paths.result(rid), text(entry.job ?? entry.suite_name))),
    h("td", null, text(entry.suite_name)),
    h("td", null, badge(entry.result || entry.status)),
    h("td", null, stamp(entry.start_time, { full: true }) ?? "–"),
    h("td", null, stamp(entry.stop_time, { full: spansDays(entry.start_time, entry.stop_time) }) ?? "–"),
    h("td", { class: "num" }, runTime(entry.run_time) ?? "–"),
    summaryCells(entry.summary),
  );
}

export function renderResultsList({ page, offset, limit, onPage }) {
  const results = Array.isArray(page.results) ? page.results : [];
  const count = typeof page.count === "number" ? page.count : results.length;
  if (count === 0) {
    return [h("h1", null, "Results"), h("p", { class: "empty" }, "No results archive was found.")];
  }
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
          COUNTS.map(([, t]) => h("th", { class: "num" }, t)),
        ),
      ),
      h("tbody", null, results.map(row)),
    ),
    pager({ offset, limit, count, unit: "results", onGo: onPage, label: "Result pages" }),
  ];
}
