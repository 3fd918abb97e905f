// The command executions of a section: filter by device and text, rows built as they scroll
// into view, so a section with 100k commands shows its first screen at once.
import { h, replaceChildren, text } from "./dom.js";
import { logText } from "./log_panel.js";

const TYPE_LABEL = { execute: "command", config: "config", ping: "ping" };
const FIRST = 60;
const BATCH = 300;

// onCommand(execute_id, into) loads one execution's log into `into`.
export function commandsView(list, { onCommand }) {
  const devices = [...new Set(list.map((c) => c.device).filter((d) => d !== undefined && d !== null && d !== ""))].sort();
  // Lower-cased search text per row, built once.
  const haystack = list.map((c) => `${c.title ?? ""}\n${c.device ?? ""}\n${c.execute_type ?? ""}`.toLowerCase());
  let matches = list.map((_, i) => i);
  let shown = 0;

  const ol = h("ol", { class: "cmd-list" });
  const count = h("span", { class: "muted", role: "status" });
  const sentinel = h("div", { class: "cmd-sentinel" });
  const more = h("button", { type: "button", class: "btn small", onclick: () => grow(BATCH) }, "Show more");
  const deviceSelect = h(
    "select",
    { "aria-label": "Device", onchange: () => refilter() },
    h("option", { value: "" }, `All devices (${devices.length})`),
    devices.map((d) => h("option", { value: d }, String(d))),
  );
  let timer = null;
  const input = h("input", {
    type: "search",
    class: "search",
    placeholder: "Filter commands",
    "aria-label": "Filter commands by text",
    oninput: () => {
      clearTimeout(timer);
      timer = setTimeout(refilter, list.length > 20000 ? 200 : 60);
    },
  });

  function row(c) {
    const out = h("div", { class: "cmd-log", hidden: true });
    let loaded = false;
    const toggle = h(
      "button",
      {
        type: "button",
        class: "btn small",
        "aria-expanded": "false",
        onclick: () => {
          const show = out.hidden;
          out.hidden = !show;
          toggle.setAttribute("aria-expanded", String(show));
          toggle.textContent = show ? "Hide log" : "Show log";
          if (show && !loaded) {
            loaded = true;
            replaceChildren(out, h("p", { class: "loading" }, "Loading…"));
            onCommand(c.execute_id, out);
          }
        },
      },
      "Show log",
    );
    return h(
      "li",
      { class: `cmd cmd-${c.execute_type}` },
      h(
        "div",
        { class: "cmd-head" },
        h("span", { class: "ctype" }, TYPE_LABEL[c.execute_type] || text(c.execute_type)),
        h("span", { class: "device" }, text(c.device)),
        h("code", { class: "title" }, c.title !== undefined ? text(c.title) : ""),
        h("span", { class: "muted" }, text(c.start_time)),
        toggle,
      ),
      c.logs ? h("details", { class: "cmd-preview" }, h("summary", null, "Preview"), logText(c.logs)) : null,
      out,
    );
  }

  function grow(n) {
    const end = Math.min(matches.length, shown + n);
    const frag = document.createDocumentFragment();
    for (; shown < end; shown += 1) frag.appendChild(row(list[matches[shown]]));
    ol.appendChild(frag);
    more.hidden = shown >= matches.length;
    count.textContent =
      matches.length === list.length
        ? `${list.length.toLocaleString()} found${shown < matches.length ? `, ${shown.toLocaleString()} shown` : ""}`
        : `${matches.length.toLocaleString()} of ${list.length.toLocaleString()} match${shown < matches.length ? `, ${shown.toLocaleString()} shown` : ""}`;
  }

  function refilter() {
    const device = deviceSelect.value;
    const needle = input.value.trim().toLowerCase();
    matches = [];
    for (let i = 0; i < list.length; i += 1) {
      if (device && String(list[i].device) !== device) continue;
      if (needle && !haystack[i].includes(needle)) continue;
      matches.push(i);
    }
    ol.replaceChildren();
    shown = 0;
    grow(FIRST);
  }

  // More rows whenever the end of the list comes near the screen.
  if ("IntersectionObserver" in window) {
    new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting) && shown < matches.length) grow(BATCH);
    }, { rootMargin: "600px" }).observe(sentinel);
  }
  grow(FIRST);
  return h(
    "div",
    { class: "cmd-view" },
    h("div", { class: "toolbar" }, devices.length > 1 ? h("label", null, "Device ", deviceSelect) : null, input, count),
    ol,
    sentinel,
    h("p", null, more),
  );
}
