// A paged text viewer shared by section logs and archive files.
import { h, replaceChildren } from "./dom.js";
import { pager } from "./pager.js";

const SIZES = { bytes: [4096, 20480, 65536, 262144], lines: [50, 100, 500, 2000] };

// Marks the line kinds a reader scans for: command banners and error records.
function lineClass(line) {
  if (line.includes("+++")) return "ln-banner";
  if (/-[0-3]-[A-Z]+: /.test(line)) return "ln-error";
  if (/-4-[A-Z]+: /.test(line)) return "ln-warning";
  return null;
}

// Text into <pre>, one span per line so banners and errors stand out. Lines are numbered
// in line mode, where the page's first line number is known.
export function logText(content, firstLine) {
  const pre = h("pre", { class: "log" });
  const lines = String(content ?? "").split("\n");
  if (lines.length > 1 && lines[lines.length - 1] === "") lines.pop();
  lines.forEach((line, i) => {
    const cls = lineClass(line);
    const span = h("span", { class: cls ? `ln ${cls}` : "ln" });
    if (firstLine !== undefined) span.appendChild(h("span", { class: "ln-no", "aria-hidden": "true" }, String(firstLine + i + 1)));
    span.appendChild(document.createTextNode(`${line}\n`));
    pre.appendChild(span);
  });
  return pre;
}

// A page is text, or for Robot Framework results a list of [timestamp, level, message].
function pageText(content) {
  if (typeof content === "string") return content;
  if (Array.isArray(content)) {
    return content.map((m) => (Array.isArray(m) ? m.map((f) => String(f ?? "")).join("  ") : JSON.stringify(m))).join("\n");
  }
  return JSON.stringify(content, null, 2);
}

// {mode, limit, onMode, onPageSize} → {root, show(page, offset), showError(text)}
export function logPanel({ mode, limit, onMode, onPageSize, onGo, extraActions }) {
  const body = h("div", { class: "log-body" }, h("p", { class: "loading" }, "Loading…"));
  const modeBtn = (m, label) =>
    h("button", { type: "button", class: `btn toggle${m === mode ? " active" : ""}`, "aria-pressed": String(m === mode), onclick: () => onMode(m) }, label);
  const sizeSelect = h(
    "select",
    { "aria-label": "Page size", onchange: (e) => onPageSize(Number(e.target.value)) },
    [...new Set([...SIZES[mode], limit])].sort((a, b) => a - b).map((n) => h("option", { value: n, selected: n === limit }, `${n} ${mode}`)),
  );
  const top = h("div", { class: "pager-slot" });
  const bottom = h("div", { class: "pager-slot" });
  const root = h(
    "div",
    { class: "log-panel" },
    h("div", { class: "toolbar" }, h("span", { class: "group" }, "Page by ", modeBtn("bytes", "bytes"), modeBtn("lines", "lines")), h("label", null, "Page size ", sizeSelect), extraActions),
    top,
    body,
    bottom,
  );
  return {
    root,
    show(page, offset) {
      const count = typeof page?.count === "number" ? page.count : 0;
      const p = () => pager({ offset, limit, count, unit: mode, onGo, label: `Log pages by ${mode}` });
      replaceChildren(top, p());
      replaceChildren(bottom, p());
      const content = page?.file_content;
      replaceChildren(
        body,
        typeof content === "string" && content.length === 0
          ? h("p", { class: "empty" }, count === 0 ? "The log is empty." : "Nothing on this page.")
          : logText(pageText(content), mode === "lines" ? offset : undefined),
      );
    },
    showError(message) {
      replaceChildren(top);
      replaceChildren(bottom);
      replaceChildren(body, h("p", { class: "message error inline", role: "alert" }, message));
    },
  };
}
