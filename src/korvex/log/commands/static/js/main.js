// Wiring: the router picks a page, asks the API, hands the answers to the views.
import * as api from "./api.js";
import { state, setPageSize, cachedResult, rememberResult } from "./state.js";
import { parseLocation, paths } from "./router.js";
import { showLive } from "./live_page.js";
import { renderCrumbs, setTitle, showPage, showLoading, showMessage, showPageError, describeError, content } from "./views/layout.js";
import { renderResultsList } from "./views/results_list.js";
import { renderResult, revealSection } from "./views/result.js";
import { errorPage, resultErrorPage, sectionErrorPage } from "./views/error_page.js";
import { outline, failureNeighbours, isFailing, sectionName, filterWords, visibleIds } from "./outline.js";
import { spansDays } from "./format.js";
import { initTheme } from "./theme.js";
import { setPageKeys } from "./keys.js";
import { renderSection } from "./views/section.js";
import { noLogText, missingFromArchive, recordAsShown } from "./section_log.js";
import { firstErrorPage } from "./first_error.js";
import { navLink } from "./views/dom.js";
import { renderFiles, renderFile } from "./views/files.js";

// Command lists of sections up to this size load with the page; bigger ones on request.
const AUTO_SCAN_BYTES = 64 * 1024 * 1024;

let aborter = null;

// Starts a navigation: older answers still on their way are cancelled and then ignored.
function begin() {
  aborter?.abort();
  aborter = new AbortController();
  const nav = ++state.navigation;
  return { signal: aborter.signal, current: () => nav === state.navigation };
}

const aborted = (e) => e && e.name === "AbortError";

export function navigate(href, { replace = false } = {}) {
  if (replace) history.replaceState(null, "", href);
  else history.pushState(null, "", href);
  route();
}

// The result page as last seen (its filter), so the way back keeps it, and the section last
// opened, which the result page reveals again when the user comes back with Back.
let lastResultView = null;
let lastSection = null;

function resultCrumbs(rid, at) {
  const meta = cachedResult(rid)?.meta;
  const view = lastResultView && lastResultView.rid === rid ? lastResultView : {};
  return [["Results", paths.results()], [meta?.job ? `${rid} · ${meta.job}` : rid, paths.result(rid, { status: view.status, view: view.view, at })]];
}

// "Show in tree": the tree at the section, never the failures list it may have been opened
// from. The tree keeps the filter it was left with when that filter shows the section.
function treeHref(rid, sid, result) {
  const status = lastResultView && lastResultView.rid === rid ? lastResultView.status : null;
  const words = filterWords(status);
  const shown = words && result ? visibleIds(outline(result), words).has(String(sid)) : false;
  return paths.result(rid, { status: shown ? status : null, at: sid });
}

// The parsed result for a section page: the one the result page loaded, else asked anew.
async function resultFor(rid, nav) {
  const cached = cachedResult(rid);
  if (cached) return cached;
  const result = await api.results.get(rid, nav);
  rememberResult(rid, result);
  return result;
}

async function showResults(r, nav) {
  renderCrumbs([["Results"]]);
  setTitle("Results");
  showLoading("results");
  const limit = state.resultsPageSize;
  try {
    const page = await api.results.list(r.offset, limit, nav);
    if (!nav.current()) return;
    showPage(...renderResultsList({ page, offset: r.offset, limit, onPage: (o) => navigate(paths.results(o)) }));
  } catch (e) {
    if (aborted(e) || !nav.current()) return;
    // While a live job has no archive yet, the list answers that it is still running.
    if (e.status === 400 && e.body && e.body.status === "running") return showLive(nav, navigate);
    showPageError("Could not load the results:", e);
  }
}

async function showResult(r, nav) {
  renderCrumbs(resultCrumbs(r.rid));
  setTitle(r.rid);
  showLoading("the result");
  try {
    const result = await api.results.get(r.rid, nav);
    if (!nav.current()) return;
    rememberResult(r.rid, result);
    lastResultView = { rid: r.rid, status: r.status, view: r.view };
    renderCrumbs(resultCrumbs(r.rid));
    setTitle(result?.meta?.job || r.rid);
    const cameFrom = lastSection && lastSection.rid === r.rid ? lastSection.sid : null;
    // A section named in the URL ("Show in tree") opens alone; the one came back to with Back is
    // only marked in the tree as it was left.
    const view = { status: r.status, view: r.view, at: r.at ?? cameFrom, onlyPath: Boolean(r.at) };
    showPage(...renderResult({ rid: r.rid, result, downloadUrl: api.results.downloadUrl(r.rid), filesHref: paths.files(r.rid), view }));
    revealSection(content(), view.at);
    const first = outline(result).failures[0];
    setPageKeys({ f: () => navigate(paths.result(r.rid, { view: "failures" })), n: () => first && navigate(paths.section(r.rid, first.id)) });
  } catch (e) {
    if (aborted(e) || !nav.current()) return;
    // An archive whose results cannot be read may still list its files; one that is no zip
    // archive at all cannot, and then the page offers no way there.
    let filesHref = null;
    if (e.status !== 404 && e.status !== 0) {
      try {
        await api.files.list(r.rid, nav);
        filesHref = paths.files(r.rid);
      } catch (f) {
        if (aborted(f)) return;
      }
      if (!nav.current()) return;
    }
    renderCrumbs([["Results", paths.results()], [r.rid]]);
    setTitle(e.status === 404 ? "No such result" : r.rid);
    showPage(...resultErrorPage(r.rid, e, { resultsHref: paths.results(), filesHref }));
  }
}

// Paging of one log panel: the URL follows each page so reload and back keep the place.
// Modes: "lines", "bytes" (text kept to whole lines) and "messages" (a Robot Framework log).
function pagedLog(nav, start, fetchPage, hrefFor) {
  let { mode, offset } = start;
  let view = null;
  let panel = null;
  let request = 0;
  // `explain(e)`: for the first page's failure, true when it showed that failure itself.
  const load = async (push, explain) => {
    if (push) history.pushState(null, "", hrefFor(mode, offset));
    const limit = state.pageSize[mode];
    const shownOffset = offset;
    // Quick clicks may be answered out of order; only the last page asked for is shown.
    const mine = ++request;
    const latest = () => nav.current() && mine === request;
    // A byte page is read from one byte early, so the panel can tell whether it starts on a
    // line start and keep only whole lines.
    const readFrom = mode === "bytes" && shownOffset > 0 ? shownOffset - 1 : shownOffset;
    try {
      const page = await fetchPage(mode, readFrom, limit + (shownOffset - readFrom));
      if (latest()) panel.show(page, shownOffset, readFrom, { asked: push });
    } catch (e) {
      if (aborted(e) || !latest()) return;
      if (explain && (await explain(e).catch(() => false))) return;
      if (latest()) panel.showError(describeError(e));
    }
  };
  const rebuild = () => {
    panel = view.makeLogPanel(mode, state.pageSize[mode]);
  };
  const handlers = {
    onGo: (o) => {
      offset = Math.max(0, o);
      load(true);
    },
    onMode: (m) => {
      if (m === mode) return;
      mode = m;
      offset = 0;
      rebuild();
      load(true);
    },
    onPageSize: (n) => {
      setPageSize(mode, n);
      offset = Math.floor(offset / n) * n;
      rebuild();
      load(true);
    },
  };
  return {
    handlers,
    // Shows the first page; resolves once it is shown or has failed. openAt(mode, limit), when
    // given, resolves the offset to open at instead (null: the start's); it reads the same log,
    // so its failure is explained as the first page's would be (see load), without asking again.
    async attach(v, { openAt, explain } = {}) {
      view = v;
      rebuild();
      if (openAt) {
        let at = null;
        try {
          at = await openAt(mode, state.pageSize[mode]);
        } catch (e) {
          if (aborted(e) || !nav.current()) return;
          if (explain && (await explain(e).catch(() => false))) return;
        }
        // A page asked for meanwhile (another mode or page size) wins.
        if (!nav.current() || request !== 0) return;
        if (at !== null) offset = at;
      }
      return load(false, explain);
    },
  };
}

async function showSection(r, nav) {
  renderCrumbs([...resultCrumbs(r.rid, r.sid), [`Section ${r.sid}`]]);
  setTitle(`Section ${r.sid}`);
  showLoading("the section");
  // The result (for the failures around this section) loads beside the section itself.
  const resultAnswer = resultFor(r.rid, nav).then(
    (result) => ({ result }),
    (error) => ({ error }),
  );
  let section;
  try {
    section = await api.sections.get(r.rid, r.sid, nav);
  } catch (e) {
    if (aborted(e) || !nav.current()) return;
    renderCrumbs([...resultCrumbs(r.rid), ["Not found"]]);
    setTitle(e.status === 404 ? "No such result" : "No such section");
    const links = { resultHref: paths.result(r.rid), resultsHref: paths.results(), failuresHref: paths.result(r.rid, { view: "failures" }) };
    return showPage(...sectionErrorPage(r.rid, r.sid, e, links));
  }
  if (!nav.current()) return;
  lastSection = { rid: r.rid, sid: r.sid };
  const crumbs = resultCrumbs(r.rid, r.sid);
  const name = section ? sectionName({ id: r.sid, ...section }) : r.sid;
  renderCrumbs([...crumbs, [String(name)]]);
  setTitle(String(name));
  // The result is on its way already (both parse the same archive); its format and time span
  // decide the log's first mode and how dates read.
  const { result: known } = await resultAnswer;
  if (!nav.current()) return;
  const format = known ? String(known.meta?.result_format ?? "") : undefined;
  const robot = format === "robot";
  // The parts of the line a section without a log shows instead, or null.
  const quiet = noLogText(section, format);
  const noLog = quiet ? [quiet] : null;
  // A failing section opens its log where the first error is, unless the URL names a place (the
  // start, offset 0, is one): the server finds the line anywhere in the log, the page holding it
  // opens and the panel scrolls to it.
  const revealFirstError = isFailing(section?.result) && r.offset === null;
  const openAtFirstError =
    revealFirstError && !robot && section?.log_file
      ? async (mode, limit) => firstErrorPage(await api.sections.firstError(r.rid, r.sid, nav), mode, limit)
      : null;
  const toTree = treeHref(r.rid, r.sid, known);
  // Lines read best; byte pages stay for sections without a log file of lines. A Robot
  // Framework log is a message list, paged by messages on the server's byte route; its URL
  // names no mode, so an old bookmark with one still opens.
  const start = { mode: robot ? "messages" : r.mode || (section?.log_file ? "lines" : "bytes"), offset: r.offset ?? 0 };
  const log = pagedLog(
    nav,
    start,
    (mode, offset, limit) => api.sections.log(r.rid, r.sid, mode, offset, limit, nav),
    (mode, offset) => paths.section(r.rid, r.sid, robot ? null : mode, offset),
  );
  const view = renderSection({
    rid: r.rid,
    sid: r.sid,
    section: recordAsShown(section, format),
    derived: known ? outline(known).byId.get(String(r.sid))?.derived : null,
    saveUrl: api.sections.saveUrl(r.rid, r.sid),
    parentHref: section?.parent_id !== null && section?.parent_id !== undefined ? paths.section(r.rid, section.parent_id) : null,
    treeHref: toTree,
    spansDays: spansDays(known?.meta?.start_time, known?.meta?.stop_time),
    revealFirstError,
    messagesOnly: robot,
    handlers: {
      ...log.handlers,
      onCommand: async (eid, into) => {
        try {
          view.showCommandLog(into, await api.commands.log(r.rid, r.sid, eid, nav));
        } catch (e) {
          if (!aborted(e)) view.showCommandLogError(into, describeError(e));
        }
      },
    },
  });
  showPage(...view.root);
  if (noLog) view.showNoLog(...noLog);
  const keys = { t: () => navigate(toTree), "/": () => content().querySelector("input.search")?.focus() };
  setPageKeys(keys);
  if (known) {
    const around = failureNeighbours(outline(known), r.sid);
    const href = (node) => (node ? paths.section(r.rid, node.id) : null);
    view.setFailureNav({ prevHref: href(around.prev), nextHref: href(around.next), position: around.position, total: around.total });
    if (around.prev) keys.p = () => navigate(href(around.prev));
    if (around.next) keys.n = () => navigate(href(around.next));
  } else view.hideFailureNav();
  if (noLog) return;
  const scan = async () => {
    try {
      const list = await api.commands.list(r.rid, r.sid, nav);
      if (nav.current()) view.showCommands(list);
    } catch (e) {
      if (!aborted(e) && nav.current()) view.showCommandsError(describeError(e));
    }
  };
  // A log that cannot be had may name a file the archive lacks: that is said instead, after
  // asking the archive about that one file (its whole listing may run to megabytes).
  let missing = false;
  const explain = async (e) => {
    if (robot || e.status !== 404) return false;
    missing = await missingFromArchive(section.log_file, (member) => api.files.holds(r.rid, member, nav));
    if (missing && nav.current()) {
      view.showNoLog("The log file “", String(section.log_file), "” is not in this archive. ", navLink(paths.files(r.rid), "See its files"), ".");
    }
    return missing;
  };
  // The log is asked for first, the commands once it has come or failed for another reason: a
  // log the archive lacks has none.
  await log.attach(view, { openAt: openAtFirstError, explain });
  if (missing || !nav.current()) return;
  const size = Number(section?.log_size);
  if (section?.log_file && !(size > 0 && size <= AUTO_SCAN_BYTES)) view.offerCommandScan(size, scan);
  else scan();
}

async function showFiles(r, nav) {
  renderCrumbs([...resultCrumbs(r.rid), ["Files"]]);
  setTitle(`Files of ${r.rid}`);
  showLoading("the file list (the archive is unpacked on first use)");
  try {
    const answer = await api.files.list(r.rid, nav);
    if (!nav.current()) return;
    const links = {
      viewHref: (p) => paths.file(r.rid, p),
      downloadUrl: (p) => api.files.downloadUrl(r.rid, p),
      pageUrl: (p) => api.files.pageUrl(r.rid, p),
      isPage: api.isArchivedPage,
    };
    showPage(...renderFiles({ rid: r.rid, listing: answer?.results, links }));
  } catch (e) {
    if (aborted(e) || !nav.current()) return;
    showPageError("Could not list the files:", e, paths.result(r.rid));
  }
}

function showFile(r, nav) {
  renderCrumbs([...resultCrumbs(r.rid), ["Files", paths.files(r.rid)], [r.path]]);
  setTitle(r.path);
  const log = pagedLog(
    nav,
    r,
    (mode, offset, limit) => api.files.page(r.rid, r.path, mode, offset, limit, nav),
    (mode, offset) => paths.file(r.rid, r.path, mode, offset),
  );
  const view = renderFile({
    rid: r.rid,
    path: r.path,
    downloadUrl: api.files.downloadUrl(r.rid, r.path),
    pageUrl: api.isArchivedPage(r.path) ? api.files.pageUrl(r.rid, r.path) : null,
    handlers: log.handlers,
  });
  showPage(...view.root);
  if (view.makeLogPanel) log.attach(view);
}

function route() {
  const nav = begin();
  if (state.live) {
    state.live.close();
    state.live = null;
  }
  setPageKeys(null);
  const r = parseLocation(location.pathname, location.search);
  switch (r.name) {
    case "root":
      return navigate(paths.results(), { replace: true });
    case "results":
      return showResults(r, nav);
    case "result":
      return showResult(r, nav);
    case "section":
      return showSection(r, nav);
    case "files":
      return showFiles(r, nav);
    case "file":
      return showFile(r, nav);
    default:
      renderCrumbs([["Results", paths.results()], ["Not found"]]);
      setTitle("No such page");
      showPage(
        ...errorPage({
          title: "No such page",
          sentence: `The viewer has no page at “${r.path}”. Results live under /results.`,
          links: [["See all results", paths.results()]],
        }),
      );
  }
}

// In-app links change the page without a reload; modified clicks keep their usual meaning.
document.addEventListener("click", (e) => {
  const a = e.target.closest && e.target.closest("a[data-nav]");
  if (!a || e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
  e.preventDefault();
  navigate(a.getAttribute("href"));
});
window.addEventListener("popstate", route);
window.addEventListener("unhandledrejection", (e) => {
  if (aborted(e.reason)) return e.preventDefault();
  showMessage("error", "Unexpected error:", describeError(e.reason));
});
initTheme(document.getElementById("theme-toggle"));
route();
