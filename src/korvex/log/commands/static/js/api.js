// The viewer's JSON API. One wrapper per route group; nothing else knows the URL layout.
export const API_PREFIX = "/private/v1/standalone";

// An answer other than 2xx. `detail` is the server's own message when it sent one.
export class ApiError extends Error {
  constructor(status, detail, body) {
    super(detail || `HTTP ${status}`);
    this.status = status;
    this.detail = detail;
    this.body = body;
  }
}

const seg = (s) => encodeURIComponent(String(s));
// Archive paths keep their "/" separators; each component is escaped on its own.
const pathSegs = (p) => String(p).split("/").map(encodeURIComponent).join("/");

function query(params) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params || {})) {
    if (v !== undefined && v !== null) q.set(k, String(v));
  }
  const s = q.toString();
  return s ? `?${s}` : "";
}

async function getJson(path, params, { signal } = {}) {
  let res;
  try {
    res = await fetch(API_PREFIX + path + query(params), { signal, headers: { Accept: "application/json" } });
  } catch (e) {
    if (e.name === "AbortError") throw e;
    throw new ApiError(0, "The viewer cannot be reached. Is `korvex logs view` still running?");
  }
  let body = null;
  const text = await res.text();
  try {
    body = text ? JSON.parse(text) : null;
  } catch {
    body = null;
  }
  if (!res.ok) {
    const detail = body && typeof body === "object" && body.detail ? body.detail : `${res.status} ${res.statusText}`;
    throw new ApiError(res.status, detail, body);
  }
  return body;
}

const resultPath = (rid) => `/results/${seg(rid)}`;
const sectionPath = (rid, sid) => `${resultPath(rid)}/sections/${seg(sid)}`;

export const results = {
  list: (offset, limit, opts) => getJson("/results", { offset, limit }, opts),
  get: (rid, opts) => getJson(resultPath(rid), null, opts),
  downloadUrl: (rid) => API_PREFIX + resultPath(rid) + "/download",
};

export const sections = {
  get: (rid, sid, opts) => getJson(sectionPath(rid, sid), null, opts),
  // mode "lines" pages by line window; "bytes" by byte window, and a Robot Framework log
  // ("messages") by message window on the same route.
  log: (rid, sid, mode, offset, limit, opts) =>
    getJson(sectionPath(rid, sid) + (mode === "lines" ? "/logline" : "/log"), { offset, limit }, opts),
  saveUrl: (rid, sid) => API_PREFIX + sectionPath(rid, sid) + "/log_save",
  // {line, offset} of the first line of the section's log the page marks as an error, both null
  // when none is; found on the server, however big the log.
  firstError: (rid, sid, opts) => getJson(sectionPath(rid, sid) + "/first_error", null, opts),
};

export const commands = {
  list: (rid, sid, opts) => getJson(sectionPath(rid, sid) + "/commands", null, opts),
  log: (rid, sid, eid, opts) => getJson(`${sectionPath(rid, sid)}/commands/${seg(eid)}/log`, null, opts),
};

// Whether the archive holds the file `path`, asked of that one file on its download route, whose
// 404 "File not found" is the one answer meaning just that (a byte page answers 404 for any
// failure, an archive that could not be extracted too): false then, true once the file starts to
// come (the rest is not read), null for any other answer.
async function holds(rid, path, { signal } = {}) {
  const own = new AbortController();
  const stop = () => own.abort();
  signal?.addEventListener("abort", stop);
  try {
    const res = await fetch(files.downloadUrl(rid, path), { signal: own.signal });
    if (res.ok) return true;
    if (res.status !== 404) return null;
    const body = await res.json().catch(() => null);
    return typeof body?.detail === "string" && body.detail.startsWith("File not found") ? false : null;
  } catch (e) {
    if (signal?.aborted) throw e;
    return null;
  } finally {
    own.abort();
    signal?.removeEventListener("abort", stop);
  }
}

export const files = {
  list: (rid, opts) => getJson(resultPath(rid) + "/files", null, opts),
  holds,
  page: (rid, path, mode, offset, limit, opts) =>
    getJson(`${resultPath(rid)}/${mode === "lines" ? "filelines" : "files"}/${pathSegs(path)}`, { offset, limit }, opts),
  downloadUrl: (rid, path) => `${API_PREFIX}${resultPath(rid)}/download/${pathSegs(path)}`,
  // Archived HTML and PDF pages are served outside the API prefix.
  pageUrl: (rid, path) => `${resultPath(rid)}/archive/${pathSegs(path)}`,
};

export const isArchivedPage = (path) => /\.(html|pdf)$/.test(path);
