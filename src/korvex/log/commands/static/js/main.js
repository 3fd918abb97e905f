// Wiring: the router picks a page, asks the API, hands the answers to the views.
import * as api from "./api.js";
import { state, setPageSize, cachedResult, rememberResult } from "./state.js";
import { parseLocation, paths } from "./router.js";
import { showLive } from "./live_page.js";
import { renderCrumbs, setTitle, showPage, showLoading, showMessage, showPageError, describeError } from "./views/layout.js";
import { renderResultsList } from "./views/results_list.js";
import { renderResult } from "./views/result.js";
import { renderSection } from "./views/section.js";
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

function resultCrumbs(rid) {
  const meta = cachedResult(rid)?.meta;
  return [["Results", paths.results()], [meta?.job ? `${rid} · ${meta.job}` : rid, paths.result(rid)]];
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
    renderCrumbs(resultCrumbs(r.rid));
    setTitle(result?.meta?.job || r.rid);
    showPage(...renderResult({ rid: r.rid, result, downloadUrl: api.results.downloadUrl(r.rid), filesHref: paths.files(r.rid) }));
  } catch (e) {
    if (aborted(e) || !nav.current()) return;
    showPageError(`Could not load result ${r.rid}:`, e, paths.results());
  }
}

// Paging of one log panel: the URL follows each page so reload and back keep the place.
function pagedLog(nav, start, fetchPage, hrefFor) {
  let { mode, offset } = start;
  let view = null;
  let panel = null;
  let request = 0;
  const load = async (push) => {
    if (push) history.pushState(null, "", hrefFor(mode, offset));
    const limit = state.pageSize[mode];
    const shownOffset = offset;
    // Quick clicks may be answered out of order; only the last page asked for is shown.
    const mine = ++request;
    const latest = () => nav.current() && mine === request;
    try {
      const page = await fetchPage(mode, shownOffset, limit);
      if (latest()) panel.show(page, shownOffset);
    } catch (e) {
      if (!aborted(e) && latest()) panel.showError(describeError(e));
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
    attach(v) {
      view = v;
      rebuild();
      load(false);
    },
  };
}

async function showSection(r, nav) {
  const crumbs = resultCrumbs(r.rid);
  renderCrumbs([...crumbs, [`Section ${r.sid}`]]);
  setTitle(`Section ${r.sid}`);
  showLoading("the section");
  let section;
  try {
    section = await api.sections.get(r.rid, r.sid, nav);
  } catch (e) {
    if (aborted(e) || !nav.current()) return;
    return showPageError(`Could not load section ${r.sid}:`, e, paths.result(r.rid));
  }
  if (!nav.current()) return;
  const name = section?.section_name ?? r.sid;
  renderCrumbs([...crumbs, [String(name)]]);
  setTitle(String(name));
  const log = pagedLog(
    nav,
    r,
    (mode, offset, limit) => api.sections.log(r.rid, r.sid, mode, offset, limit, nav),
    (mode, offset) => paths.section(r.rid, r.sid, mode, offset),
  );
  const view = renderSection({
    rid: r.rid,
    sid: r.sid,
    section,
    saveUrl: api.sections.saveUrl(r.rid, r.sid),
    parentHref: section?.parent_id !== null && section?.parent_id !== undefined ? paths.section(r.rid, section.parent_id) : null,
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
  log.attach(view);
  const scan = async () => {
    try {
      const list = await api.commands.list(r.rid, r.sid, nav);
      if (nav.current()) view.showCommands(list);
    } catch (e) {
      if (!aborted(e) && nav.current()) view.showCommandsError(describeError(e));
    }
  };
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
      showPageError("No such page:", new Error(r.path), paths.results());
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
route();
