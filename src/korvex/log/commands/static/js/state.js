// Client state that outlives one page: page sizes chosen by the user and the last result loaded.
const stored = (key, fallback) => {
  try {
    const v = Number.parseInt(localStorage.getItem(key) ?? "", 10);
    return Number.isFinite(v) && v > 0 ? v : fallback;
  } catch {
    return fallback;
  }
};

// Each log mode's page size: where the browser keeps the user's choice, and its default. The
// defaults match the server's own page sizes (20480 bytes, 100 lines). Robot Framework logs page
// by messages, a count of their own, so a choice there leaves the byte size alone.
const PAGE_SIZES = {
  bytes: ["korvex.pageBytes", 20480],
  lines: ["korvex.pageLines", 100],
  messages: ["korvex.pageMessages", 100],
};

export const state = {
  pageSize: Object.fromEntries(Object.entries(PAGE_SIZES).map(([mode, [key, fallback]]) => [mode, stored(key, fallback)])),
  resultsPageSize: 20,
  // Each navigation gets a number; answers for an older one are dropped.
  navigation: 0,
  // {rid, result} of the result page last shown, so its section pages can name the job.
  lastResult: null,
  live: null,
};

export function setPageSize(mode, size) {
  state.pageSize[mode] = size;
  try {
    localStorage.setItem(PAGE_SIZES[mode][0], String(size));
  } catch {
    // Private windows may refuse storage; the size still holds for this page.
  }
}

export function cachedResult(rid) {
  return state.lastResult && state.lastResult.rid === rid ? state.lastResult.result : null;
}

export function rememberResult(rid, result) {
  state.lastResult = { rid, result };
}
