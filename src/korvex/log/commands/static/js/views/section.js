// One section: its record, its log page by page, and the command executions found in it.
import { h, replaceChildren, badge, text, keyValueTable, navLink, fillInChunks, bytes, allFields } from "./dom.js";
import { logPanel, logText } from "./log_panel.js";

const TYPE_LABEL = { execute: "command", config: "config", ping: "ping" };

function recordTable(s) {
  const rows = [
    ["Result", badge(s.result)],
    ["Reason", s.result_reason || undefined],
    ["Type", s.section_type],
    ["Section id", s.section_id],
    ["Started", s.start_time],
    ["Stopped", s.stop_time],
    ["Run time", s.run_time],
    ["Log file", s.log_file],
    ["Byte range", s.log_file ? `${text(s.log_start)} + ${s.log_size === -1 || s.log_size === undefined ? "to end" : text(s.log_size)}` : undefined],
    ["Source", s.source_file ? `${s.source_file}${s.source_line ? `:${s.source_line}` : ""}` : undefined],
    ["Description", s.description || undefined],
  ];
  return keyValueTable(rows);
}

// handlers: {onMode, onPageSize, onGo, onCommand(eid, into)}
export function renderSection({ rid, sid, section, saveUrl, parentHref, handlers }) {
  const commands = h("div", { class: "commands" }, h("p", { class: "loading" }, "Looking for commands…"));
  const logSlot = h("div", { class: "log-slot" });
  const saveLink = h("a", { href: saveUrl, download: "", class: "btn", title: "Download the whole section log as a file" }, "⬇ Save log");
  const name = section?.section_name ?? section?.section_id ?? sid;
  const root = [
    h("h1", null, text(name), " ", h("span", { class: "muted rid" }, `${rid} · section ${sid}`)),
    parentHref ? h("p", null, navLink(parentHref, "↑ Parent section")) : null,
    h("section", { class: "panel" }, h("h2", null, "Section"), section ? recordTable(section) : null, allFields(section)),
    h("section", { class: "panel" }, h("h2", null, "Commands"), commands),
    h("section", { class: "panel", id: "log" }, h("h2", null, "Log"), logSlot),
  ];

  function commandRow(c) {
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
            handlers.onCommand(c.execute_id, out);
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

  return {
    root,
    // A new panel for a mode or page size; paging inside one panel goes through its show().
    makeLogPanel(mode, limit) {
      const panel = logPanel({ mode, limit, onMode: handlers.onMode, onPageSize: handlers.onPageSize, onGo: handlers.onGo, extraActions: saveLink });
      replaceChildren(logSlot, panel.root);
      return panel;
    },
    showCommands(list) {
      if (!Array.isArray(list) || list.length === 0) {
        replaceChildren(commands, h("p", { class: "empty" }, "No commands, configurations or pings in this section."));
        return;
      }
      replaceChildren(commands, h("p", { class: "muted" }, `${list.length} found`), fillInChunks(h("ol", { class: "cmd-list" }), list, commandRow, 200));
    },
    // The command scan reads the whole section log on the server; for a big or open-ended
    // range the user starts it.
    offerCommandScan(size, onScan) {
      const what = size > 0 ? `This section's log is ${bytes(size)}.` : "This section's log runs to the end of its file.";
      replaceChildren(
        commands,
        h("p", { class: "muted" }, what, " "),
        h("button", { type: "button", class: "btn", onclick: () => { replaceChildren(commands, h("p", { class: "loading" }, "Looking for commands…")); onScan(); } }, "Find commands"),
      );
    },
    showCommandsError(message) {
      replaceChildren(commands, h("p", { class: "message error inline", role: "alert" }, message));
    },
    showCommandLog(into, page) {
      replaceChildren(into, logText(page?.file_content ?? ""));
    },
    showCommandLogError(into, message) {
      replaceChildren(into, h("p", { class: "message error inline", role: "alert" }, message));
    },
  };
}
