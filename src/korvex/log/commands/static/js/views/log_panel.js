// A paged text viewer shared by section logs and archive files: whole lines on every page,
// a search within the page and marks beside the text where errors and failures are.
import { h, replaceChildren } from "./dom.js";
import { pager } from "./pager.js";
import { cutText } from "../text_cut.js";

const SIZES = { bytes: [4096, 20480, 65536, 262144], lines: [50, 100, 500, 2000], messages: [50, 100, 500, 2000] };
const FAIL_WORDS = /\b(ERROR|FAIL|FAILED|FAILURE|Traceback)\b/;

// Marks the line kinds a reader scans for: command banners, error records and failures.
export function lineClass(line) {
  if (/-[0-3]-[A-Z]+: /.test(line) || FAIL_WORDS.test(line)) return "ln-error";
  if (line.includes("+++")) return "ln-banner";
  if (/-4-[A-Z]+: /.test(line)) return "ln-warning";
  return null;
}

function splitLines(content) {
  const lines = String(content ?? "").split("\n");
  if (lines.length > 1 && lines[lines.length - 1] === "") lines.pop();
  return lines;
}

// Text into <pre>, one span per line so banners and errors stand out. Lines are numbered
// in line mode, where the page's first line number is known.
export function logText(content, firstLine) {
  const pre = h("pre", { class: "log", tabindex: "0" });
  splitLines(content).forEach((line, i) => {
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

const utf8 = new TextEncoder();
const byteLength = (s) => utf8.encode(s).length;

// A byte page cut to whole lines. The page was read from `readFrom` (one byte before the
// wanted offset when that is not 0, so a page that starts on a line start is recognised);
// a partial first line and a partial last line are left to the neighbouring pages.
export function wholeLines(text, readFrom, offset, count) {
  let start = readFrom;
  let body = text;
  if (offset > readFrom) {
    const nl = body.indexOf("\n");
    const drop = nl === -1 || nl >= body.length - 1 ? Math.min(1, body.length) : nl + 1;
    start += byteLength(body.slice(0, drop));
    body = body.slice(drop);
  }
  let end = start + byteLength(body);
  if (end < count) {
    const nl = body.lastIndexOf("\n");
    if (nl !== -1) {
      body = body.slice(0, nl + 1);
      end = start + byteLength(body);
    }
  }
  return { text: body, start, end };
}

// Search within the loaded page: every match marked, one current match scrolled to.
function pageSearch(getPre, status) {
  let marks = [];
  let current = -1;
  let touched = [];
  const clear = () => {
    for (const [span, textNode, original] of touched) {
      span.replaceChildren(...[...span.childNodes].filter((n) => n.classList?.contains("ln-no")), textNode);
      textNode.textContent = original;
    }
    touched = [];
    marks = [];
    current = -1;
  };
  const focusMark = (i) => {
    if (!marks.length) return;
    marks[current]?.classList.remove("current");
    current = (i + marks.length) % marks.length;
    const m = marks[current];
    m.classList.add("current");
    m.scrollIntoView({ block: "center", inline: "nearest" });
    status.textContent = `${current + 1} of ${marks.length}`;
  };
  const run = (query) => {
    clear();
    const pre = getPre();
    status.textContent = "";
    if (!query || !pre) return;
    const needle = query.toLowerCase();
    for (const span of pre.querySelectorAll(".ln")) {
      const textNode = span.lastChild;
      const original = textNode?.textContent ?? "";
      const lower = original.toLowerCase();
      let at = lower.indexOf(needle);
      if (at === -1) continue;
      const parts = [];
      let from = 0;
      while (at !== -1 && marks.length < 10000) {
        parts.push(document.createTextNode(original.slice(from, at)));
        const mark = h("mark", null, original.slice(at, at + needle.length));
        marks.push(mark);
        parts.push(mark);
        from = at + needle.length;
        at = lower.indexOf(needle, from);
      }
      parts.push(document.createTextNode(original.slice(from)));
      touched.push([span, textNode, original]);
      textNode.remove();
      span.append(...parts);
    }
    status.textContent = marks.length ? "" : "no match on this page";
    focusMark(0);
  };
  return { run, next: () => focusMark(current + 1), prev: () => focusMark(current - 1), reset: () => { clear(); status.textContent = ""; } };
}

// A mark's tooltip: the line's own text, after its number where lines are numbered. Apart,
// since the line's text may itself begin with digits ("411: lab-host-7: ...").
export function markTitle(text, number) {
  const own = cutText(String(text).replace(/\n$/, ""), 200);
  return number === undefined ? own : `line ${number.toLocaleString()}: ${own}`;
}

// Marks beside the text at the height of each error or failure line; a click goes there.
// firstLine: as logText's, where the lines are numbered.
function failureGutter(pre, firstLine) {
  const lines = [...pre.querySelectorAll(".ln")];
  const gutter = h("div", { class: "gutter", "aria-hidden": "true" });
  if (!lines.length) return gutter;
  lines.forEach((line, i) => {
    if (!line.classList.contains("ln-error")) return;
    const title = markTitle(line.lastChild.textContent, firstLine === undefined ? undefined : firstLine + i + 1);
    const mark = h("div", { class: "gutter-mark", title, onclick: () => line.scrollIntoView({ block: "center" }) });
    // Set through the style object: a style policy without inline styles still allows it.
    mark.style.top = `${((i / lines.length) * 100).toFixed(3)}%`;
    gutter.appendChild(mark);
  });
  return gutter;
}

// Brings a line of the log box into view. The box may reach below the window's bottom (a long
// reason above it, a short window), so the line goes a third of the way down the part of the box
// the window shows; only a line the box cannot scroll that high (near the end of its page) moves
// the window, and only as far as the line and a little below it need.
function revealLine(pre, line) {
  const box = pre.getBoundingClientRect();
  const lineHeight = line.offsetHeight;
  const seenTop = Math.max(box.top, 0);
  const seen = Math.min(box.bottom, window.innerHeight) - seenTop;
  const from = seen >= 4 * lineHeight ? seenTop - box.top + seen / 3 : pre.clientHeight / 3;
  pre.scrollTop = Math.max(0, line.offsetTop - from);
  const at = line.getBoundingClientRect();
  const scrollport = box.top + pre.clientTop + pre.clientHeight;
  const below = at.bottom + Math.max(0, Math.min(scrollport - at.bottom, 2 * lineHeight)) - window.innerHeight;
  if (below > 0) window.scrollBy(0, Math.ceil(below));
}

// {mode, limit, onMode, onPageSize, onGo} → {root, show(page, offset, readFrom, {asked}), showError(text)}
// revealFirstError: the first page shown scrolls its text to the first error line, unless the
// reader asked for that page.
// modes: the page modes offered; with one, no toggle shows.
export function logPanel({ mode, limit, onMode, onPageSize, onGo, extraActions, revealFirstError, modes = ["lines", "bytes"] }) {
  let reveal = Boolean(revealFirstError);
  const body = h("div", { class: "log-body" }, h("p", { class: "loading" }, "Loading…"));
  const modeBtn = (m, label) =>
    h("button", { type: "button", class: `btn toggle${m === mode ? " active" : ""}`, "aria-pressed": String(m === mode), onclick: () => onMode(m) }, label);
  const sizeSelect = h(
    "select",
    { "aria-label": "Page size", onchange: (e) => onPageSize(Number(e.target.value)) },
    [...new Set([...SIZES[mode], limit])].sort((a, b) => a - b).map((n) => h("option", { value: n, selected: n === limit }, `${n} ${mode}`)),
  );
  const found = h("span", { class: "muted search-status", role: "status" });
  const search = pageSearch(() => body.querySelector("pre.log"), found);
  const input = h("input", {
    type: "search",
    placeholder: "Find in this page",
    "aria-label": "Find in this page",
    class: "search",
    oninput: (e) => search.run(e.target.value),
    onkeydown: (e) => {
      if (e.key !== "Enter") return;
      e.preventDefault();
      if (e.shiftKey) search.prev();
      else search.next();
    },
  });
  const searchBox = h(
    "span",
    { class: "group find" },
    input,
    h("button", { type: "button", class: "btn small", title: "Previous match (Shift+Enter)", "aria-label": "Previous match", onclick: () => search.prev() }, "↑"),
    h("button", { type: "button", class: "btn small", title: "Next match (Enter)", "aria-label": "Next match", onclick: () => search.next() }, "↓"),
    found,
  );
  const top = h("div", { class: "pager-slot" });
  const bottom = h("div", { class: "pager-slot" });
  const root = h(
    "div",
    { class: "log-panel" },
    h(
      "div",
      { class: "toolbar" },
      modes.length > 1 ? h("span", { class: "group" }, "Page by ", modes.map((m) => modeBtn(m, m))) : null,
      h("label", null, "Page size ", sizeSelect),
      searchBox,
      extraActions,
    ),
    top,
    body,
    bottom,
  );
  return {
    root,
    // readFrom: where the page was really read from (see wholeLines); `offset` when not given.
    // asked: the reader asked for this page (paging, the way to the log's start), maybe before
    // the page the log opened at came: it shows from its top.
    show(page, offset, readFrom = offset, { asked = false } = {}) {
      const count = typeof page?.count === "number" ? page.count : 0;
      const content = page?.file_content;
      let shown = pageText(content);
      // Robot Framework pages hold messages, counted as such.
      const unit = Array.isArray(content) ? "messages" : mode;
      let pagerArgs = { offset, limit, count, unit, onGo, label: `Log pages by ${mode}` };
      if (mode === "bytes" && typeof content === "string") {
        const cut = wholeLines(content, readFrom, offset, count);
        shown = cut.text;
        pagerArgs = { ...pagerArgs, range: [cut.start, cut.end], next: cut.end, last: Math.max(0, count - limit) };
      }
      replaceChildren(top, pager(pagerArgs));
      replaceChildren(bottom, pager(pagerArgs));
      search.reset();
      if ((typeof content === "string" || Array.isArray(content)) && shown.length === 0) {
        replaceChildren(body, h("p", { class: "empty" }, count === 0 ? "The log is empty." : "Nothing on this page."));
        return;
      }
      const firstLine = mode === "lines" ? offset : undefined;
      const pre = logText(shown, firstLine);
      replaceChildren(body, h("div", { class: "log-wrap" }, pre, failureGutter(pre, firstLine)));
      if (input.value) search.run(input.value);
      else if (reveal && !asked) {
        const first = pre.querySelector(".ln-error");
        if (first) revealLine(pre, first);
      }
      reveal = false;
    },
    showError(message) {
      replaceChildren(top);
      replaceChildren(bottom);
      replaceChildren(body, h("p", { class: "message error inline", role: "alert" }, message));
    },
  };
}
