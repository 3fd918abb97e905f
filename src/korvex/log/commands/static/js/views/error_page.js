// Failure pages for people: what happened in a sentence, where to go from here, and the
// server's own answer folded underneath for whoever wants it.
import { h, navLink } from "./dom.js";

// {title, sentence, links: [[label, href], ...], err}
export function errorPage({ title, sentence, links = [], err }) {
  const answer = err && (err.body !== undefined || err.status !== undefined)
    ? JSON.stringify({ status: err.status, ...(err.body && typeof err.body === "object" ? err.body : { detail: err.detail ?? err.message }) }, null, 2)
    : err
      ? String(err.message || err)
      : null;
  return [
    h(
      "section",
      { class: "panel error-page", role: "alert" },
      h("h1", null, title),
      sentence ? h("p", { class: "sentence" }, sentence) : null,
      links.length
        ? h(
            "p",
            { class: "actions" },
            links.map(([label, href], i) => {
              const a = navLink(href, label);
              a.className = i === 0 ? "btn primary" : "btn";
              return a;
            }),
          )
        : null,
      answer ? h("details", { class: "detail" }, h("summary", null, "Details"), h("pre", { class: "plain" }, answer)) : null,
    ),
  ];
}

const isMissingResult = (err) => err && err.status === 404;

// The result page could not be shown: an unknown id, an archive that cannot be read, or no server.
// filesHref: the archive's files view, only when its file list answers.
export function resultErrorPage(rid, err, { resultsHref, filesHref }) {
  if (err && err.status === 0) {
    return errorPage({ title: "The viewer cannot be reached", sentence: "The page could not ask the log viewer for this result. Is `korvex logs view` still running?", links: [["Try again", location.pathname + location.search]], err });
  }
  if (isMissingResult(err)) {
    return errorPage({ title: "No such result", sentence: `There is no result “${rid}” in this viewer. It may come from another session, or the link may be mistyped.`, links: [["See all results", resultsHref]], err });
  }
  const detail = `The viewer answered: “${err?.detail || err?.message || "unknown failure"}”.`;
  if (!filesHref) {
    return errorPage({
      title: "This archive could not be read",
      sentence: `Result “${rid}” is in the catalogue, but it cannot be opened: its results cannot be read and its files cannot be listed, so it is probably no zip archive or a damaged one. ${detail}`,
      links: [["See all results", resultsHref]],
      err,
    });
  }
  return errorPage({
    title: "This archive could not be read",
    sentence: `Result “${rid}” is in the catalogue, but its results could not be read. ${detail} Its files view lists what the archive holds.`,
    links: [["Browse its files", filesHref], ["See all results", resultsHref]],
    err,
  });
}

export function sectionErrorPage(rid, sid, err, { resultHref, resultsHref, failuresHref }) {
  if (isMissingResult(err) || (err && err.status === 0)) return resultErrorPage(rid, err, { resultsHref, filesHref: null });
  return errorPage({
    title: "No such section",
    sentence: `Result “${rid}” has no section “${sid}”, or it could not be read. The tree of the result lists every section it has.`,
    links: [["Back to the result", resultHref], ["See its failures", failuresHref], ["See all results", resultsHref]],
    err,
  });
}
