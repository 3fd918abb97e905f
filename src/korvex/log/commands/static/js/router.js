// Page paths of the app and their parsing. Every /results... path serves the page shell,
// so these paths survive a reload and can be shared.
const dec = (s) => decodeURIComponent(s);
const enc = encodeURIComponent;
const encPath = (p) => String(p).split("/").map(enc).join("/");

const intParam = (q, key, fallback) => {
  const v = Number.parseInt(q.get(key) ?? "", 10);
  return Number.isFinite(v) && v >= 0 ? v : fallback;
};

// Returns {name, ...params}; unknown paths give {name: "notfound"}.
export function parseLocation(pathname, search) {
  const q = new URLSearchParams(search || "");
  const parts = pathname.replace(/\/+$/, "").split("/").slice(1);
  if (parts.length === 0 || (parts.length === 1 && parts[0] === "")) return { name: "root" };
  if (parts[0] !== "results") return { name: "notfound", path: pathname };
  if (parts.length === 1) return { name: "results", offset: intParam(q, "offset", 0) };
  const rid = dec(parts[1]);
  if (parts.length === 2) {
    return { name: "result", rid, status: q.get("status") || null, view: q.get("view") === "failures" ? "failures" : null, at: q.get("at") };
  }
  if (parts[2] === "sections" && parts.length === 4) {
    // No mode in the URL: the page picks lines where the section has them. No offset: the page
    // picks the place (a failing section's first error), so offset 0, the start, is a place too.
    const mode = q.get("mode");
    return { name: "section", rid, sid: dec(parts[3]), mode: mode === "lines" || mode === "bytes" ? mode : null, offset: intParam(q, "offset", null) };
  }
  if (parts[2] === "files") {
    if (parts.length === 3) return { name: "files", rid };
    const path = parts.slice(3).map(dec).join("/");
    return { name: "file", rid, path, mode: q.get("mode") === "bytes" ? "bytes" : "lines", offset: intParam(q, "offset", 0) };
  }
  return { name: "notfound", path: pathname };
}

// A page path with its log position; the default mode is left out of the URL, and so is an
// offset of null or undefined.
function withPosition(path, mode, defaultMode, offset) {
  const q = new URLSearchParams();
  if (mode && mode !== defaultMode) q.set("mode", mode);
  if (offset !== null && offset !== undefined) q.set("offset", String(offset));
  const s = q.toString();
  return s ? `${path}?${s}` : path;
}

export const paths = {
  results: (offset) => (offset ? `/results?offset=${offset}` : "/results"),
  // view: {status, view, at}: the result page's filter, its failures list, the section to reveal.
  result: (rid, view) => {
    const q = new URLSearchParams();
    for (const k of ["status", "view", "at"]) if (view && view[k]) q.set(k, String(view[k]));
    const s = q.toString();
    return s ? `/results/${enc(rid)}?${s}` : `/results/${enc(rid)}`;
  },
  // A section URL without an offset opens where the page finds best (a failing section's first
  // error), one with offset 0 at the start.
  section: (rid, sid, mode, offset) => withPosition(`/results/${enc(rid)}/sections/${enc(sid)}`, mode, null, offset),
  files: (rid) => `/results/${enc(rid)}/files`,
  // A file opens at its start either way, so the start is left out.
  file: (rid, path, mode, offset) => withPosition(`/results/${enc(rid)}/files/${encPath(path)}`, mode, "lines", offset || null),
};
