// The frame around every page: breadcrumbs, the message area and the content area.
import { h, replaceChildren, navLink } from "./dom.js";

const $ = (id) => document.getElementById(id);

export function setTitle(title) {
  document.title = title ? `${title} · korvex logs` : "korvex logs";
}

// crumbs: [[label, href?], ...]; the last one is the current page.
export function renderCrumbs(crumbs) {
  const items = crumbs.map(([label, href], i) =>
    h("li", null, href && i < crumbs.length - 1 ? navLink(href, label) : h("span", { "aria-current": "page" }, label)),
  );
  replaceChildren($("crumbs"), h("ol", null, items));
}

export function content() {
  return $("content");
}

export function showPage(...children) {
  clearMessages();
  replaceChildren($("content"), ...children);
  window.scrollTo(0, 0);
}

export function showLoading(what) {
  replaceChildren($("content"), h("p", { class: "loading", role: "status" }, `Loading ${what}…`));
}

export function clearMessages() {
  replaceChildren($("messages"));
}

// An error or notice the user must see; API failures land here, never in a blank page.
export function showMessage(kind, title, detail) {
  const box = h(
    "div",
    { class: `message ${kind}`, role: kind === "error" ? "alert" : "status" },
    h("strong", null, title),
    detail ? h("span", null, " ", detail) : null,
    h("button", { type: "button", class: "close", "aria-label": "Dismiss", onclick: () => box.remove() }, "×"),
  );
  $("messages").appendChild(box);
  return box;
}

// Failure of a whole page: message plus an empty content area with a way back.
export function showPageError(title, err, backHref) {
  replaceChildren($("content"), backHref ? h("p", null, navLink(backHref, "← Back")) : null);
  showMessage("error", title, describeError(err));
}

export function describeError(err) {
  if (!err) return "";
  if (err.status) return `${err.detail} (HTTP ${err.status})`;
  return err.message || String(err);
}
