// DOM building blocks. Text from the server always goes in through text nodes, never as markup.
import { resultWord } from "../counts.js";
import { reasonHead } from "../reason.js";

// h("a", {href: "/x", class: "btn", onclick: fn}, "text", childNode, [more]) → element
export function h(tag, props, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith("on") && typeof v === "function") el.addEventListener(k.slice(2), v);
    else if (k === "class") el.className = v;
    else if (k === "dataset") Object.assign(el.dataset, v);
    else if (k in el && typeof v !== "string") el[k] = v;
    else el.setAttribute(k, v === true ? "" : String(v));
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const c of children) {
    if (c === undefined || c === null || c === false) continue;
    if (Array.isArray(c)) append(el, c);
    else if (c instanceof Node) el.appendChild(c);
    else el.appendChild(document.createTextNode(String(c)));
  }
}

export function replaceChildren(el, ...children) {
  el.replaceChildren();
  append(el, children);
  return el;
}

// Link handled by the app's router instead of a page load.
export const navLink = (href, ...children) => h("a", { href, dataset: { nav: "" } }, ...children);

const RESULT_CLASSES = ["passed", "passx", "failed", "errored", "skipped", "blocked", "aborted", "running", "completed"];

// CSS class for a result word: "PASSED", "passed" and "pass" all give "r-passed".
export function resultClass(value) {
  const word = resultWord(value);
  return RESULT_CLASSES.includes(word) ? `r-${word}` : "r-other";
}

// A result as a badge in one vocabulary ("FAIL", "fail" and "failed" all read FAILED), the word as
// written in its tooltip where it differs. `derived`: for a section without a result of its own,
// the result of what it holds (outline's node.derived), shown marked as such.
export function badge(value, derived) {
  if (value === "" || value == null) {
    if (!derived) return h("span", { class: "badge r-other", title: "No result" }, "n/a");
    return h("span", { class: `badge derived ${resultClass(derived)}`, title: `No result of its own: ${derived}, from the sections it holds` }, derived);
  }
  const word = resultWord(value);
  const title = String(value).toLowerCase() === word ? undefined : `Written “${value}”`;
  return h("span", { class: `badge ${resultClass(value)}`, title }, word);
}

export function text(value) {
  if (value === null || value === undefined || value === "") return "–";
  if (typeof value === "object") return JSON.stringify(value);
  return String(value);
}

export function bytes(n) {
  if (typeof n !== "number" || !Number.isFinite(n)) return text(n);
  if (n < 1024) return `${n} B`;
  const units = ["KiB", "MiB", "GiB", "TiB"];
  let v = n / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i += 1;
  }
  return `${v.toFixed(v < 10 ? 1 : 0)} ${units[i]}`;
}

// Two-column table of label → value rows; rows whose value is undefined are left out.
export function keyValueTable(rows, cls = "kv") {
  return h(
    "table",
    { class: cls },
    h("tbody", null, rows.filter(([, v]) => v !== undefined).map(([k, v]) => h("tr", null, h("th", null, k), h("td", null, v instanceof Node ? v : text(v))))),
  );
}

// Fills a list a chunk at a time with a "show more" button, so a script of 100k sections
// or a log with thousands of commands does not build every node at once. The first fill
// reaches at least item `upTo` (an item the page must show, such as the one to reveal).
export function fillInChunks(list, items, renderItem, chunk = 500, upTo = -1) {
  let shown = 0;
  let first = true;
  const more = h("li", { class: "more" });
  const step = () => {
    more.remove();
    let end = Math.min(items.length, shown + chunk);
    if (first && upTo >= end) end = Math.min(items.length, Math.ceil((upTo + 1) / chunk) * chunk);
    first = false;
    for (; shown < end; shown += 1) list.appendChild(renderItem(items[shown]));
    if (shown < items.length) {
      const rest = items.length - shown;
      replaceChildren(more, h("button", { type: "button", class: "btn small", onclick: step }, `Show ${Math.min(chunk, rest)} more of ${rest}`));
      list.appendChild(more);
    }
  };
  step();
  return list;
}

// Every key of a record, folded: readers add keys of their own that no fixed table knows.
export function allFields(record, title = "All fields") {
  if (!record || typeof record !== "object") return null;
  const rows = Object.entries(record).map(([k, v]) => [k, v]);
  return h("details", { class: "all-fields" }, h("summary", null, `${title} (${rows.length})`), keyValueTable(rows));
}

// A failure message as written: line breaks and leading spaces kept. A long one shows its first
// lines, with a button that unfolds the rest in place and folds it again.
// opts: {lines, chars} (see reasonHead), cls: the element's extra classes, tag: "p" or "div",
// cutNote: for a message the result keeps only the start of, what to say where it ends (shown
// with its end, apart from the message's text).
export function reasonBlock(value, { lines, chars, cls = "", tag = "div", cutNote } = {}) {
  const { head, hidden, cut, total, text: whole } = reasonHead(value, { lines, chars });
  const multi = total > 1;
  const body = h("span", { class: "reason-text" }, head);
  const note = cutNote ? h("span", { class: "reason-note" }, cutNote) : null;
  const el = h(tag, { class: `reason-block${multi ? " multiline" : ""}${cls ? ` ${cls}` : ""}` }, body, note);
  if (!cut) return el;
  if (note) note.hidden = true;
  const more = hidden > 0 ? `Show ${hidden} more line${hidden === 1 ? "" : "s"}` : "Show all of it";
  let open = false;
  const dots = h("span", { class: "reason-cut", "aria-hidden": "true" }, "…");
  const toggle = h("button", { type: "button", class: "btn small reason-more", "aria-expanded": "false" }, more);
  toggle.addEventListener("click", (e) => {
    // In a list whose whole row is a link target, unfolding must not navigate.
    e.preventDefault();
    e.stopPropagation();
    open = !open;
    body.textContent = open ? whole : head;
    dots.hidden = open;
    if (note) note.hidden = !open;
    toggle.textContent = open ? "Show less" : more;
    toggle.setAttribute("aria-expanded", String(open));
  });
  el.append(dots, " ", toggle);
  return el;
}
