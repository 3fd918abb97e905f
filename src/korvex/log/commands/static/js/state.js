// Client state that outlives one page: page sizes chosen by the user and the last result loaded.
const stored = (key, fallback) => {
  try {
    const v = Number.parseInt(localStorage.getItem(key) ?? "", 10);
    return Number.isFinite(v) && v > 0 ? v : fallback;
  } catch {
    return fallback;
  }
};

export const state = {
  // Defaults match the server's own page sizes (20480 bytes, 100 lines). Robot Framework logs
  // page by messages, a count of their own, so a choice there leaves the byte size alone.
  pageSize: { bytes: stored("korvex.pageBytes", 20480), lines: stored("korvex.pageLines", 100), messages: stored("korvex.pageMessages", 100) },
  resultsPageSize: 20,
  // Each navigation gets a number; answers for an older one are dropped.
  navigation: 0,
  // {rid, result} of the result page last shown, so its section pages can name the job.
  lastResult: null,
  live: null,
};

const STORED_AS = { bytes: "korvex.pageBytes", lines: "korvex.pageLines", messages: "korvex.pageMessages" };

export function setPageSize(mode, size) {
  state.pageSize[mode] = size;
  try {
    localStorage.setItem(STORED_AS[mode], String(size));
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
