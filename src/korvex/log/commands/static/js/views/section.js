// One section, leading with what a person looks for: its result, why, and its log. The way
// to the neighbouring failures sits on top; the record's fields fold away at the bottom.
import { h, replaceChildren, badge, text, keyValueTable, navLink, bytes, allFields, resultClass, reasonBlock } from "./dom.js";
import { logPanel, logText } from "./log_panel.js";
import { commandsView } from "./commands.js";
import { sectionName } from "../outline.js";
import { CUT_NOTE } from "../reason.js";
import { namesLog } from "../section_log.js";
import { runTime, stamp } from "./time.js";

// What a cut reason says where it ends: its whole text begins the section's log, a click away.
// A log file of blanks only is none: the page shows no log to go to.
function cutNote(s, toLogStart) {
  if (s.result_reason_cut !== true) return undefined;
  if (!namesLog(s)) return CUT_NOTE;
  return [`${CUT_NOTE} The whole text is in this test's log. `, h("button", { type: "button", class: "btn small", onclick: toLogStart }, "Show the log's start")];
}

function recordTable(s, spansDays, derived, toLogStart) {
  const rows = [
    ["Result", badge(s.result, derived)],
    ["Reason", s.result_reason ? reasonBlock(s.result_reason, { cutNote: cutNote(s, toLogStart) }) : undefined],
    ["Type", s.section_type],
    ["Section id", s.section_id],
    ["Started", stamp(s.start_time, { spansDays, full: true })],
    ["Stopped", stamp(s.stop_time, { spansDays, full: true })],
    ["Run time", runTime(s.run_time)],
    ["Log file", s.log_file],
    ["Byte range", s.log_file ? `${text(s.log_start)} + ${s.log_size === -1 || s.log_size === undefined ? "to end" : text(s.log_size)}` : undefined],
    ["Source", s.source_file ? `${s.source_file}${s.source_line ? `:${s.source_line}` : ""}` : undefined],
    ["Description", s.description || undefined],
  ];
  return keyValueTable(rows);
}

// A link that may have nowhere to go: then a disabled-looking, unfocusable label.
function maybeLink(href, label, attrs) {
  if (!href) return h("span", { class: "btn", "aria-disabled": "true" }, label);
  const a = navLink(href, label);
  a.className = "btn";
  for (const [k, v] of Object.entries(attrs || {})) a.setAttribute(k, v);
  return a;
}

// handlers: {onMode, onPageSize, onGo, onCommand(eid, into)}; treeHref: the result page with
// this section revealed; spansDays: whether the run crosses midnight (dates then show the day).
// messagesOnly: the log is a message list (Robot Framework), paged by messages and not saved as a file.
// derived: the result of what the section holds, when it has none of its own.
export function renderSection({ rid, sid, section, derived, saveUrl, parentHref, treeHref, spansDays, revealFirstError, messagesOnly, handlers }) {
  let reveal = Boolean(revealFirstError);
  const commands = h("div", { class: "commands" }, h("p", { class: "loading" }, "Looking for commands…"));
  const logSlot = h("div", { class: "log-slot" });
  const failureNav = h("nav", { class: "failure-nav", "aria-label": "Failures" }, h("span", { class: "muted" }, "Finding failures…"));
  const saveLink = messagesOnly ? null : h("a", { href: saveUrl, download: "", class: "btn", title: "Download the whole section log as a file" }, "⬇ Save log");
  const commandsPanel = h("section", { class: "panel" }, h("h2", null, "Commands"), commands);
  const s = section || {};
  const name = sectionName({ id: sid, ...s });
  const facts = [
    s.section_type ? h("span", { class: "stype" }, text(s.section_type)) : null,
    s.run_time !== undefined && s.run_time !== null && s.run_time !== "" ? h("span", null, "ran ", runTime(s.run_time)) : null,
    s.start_time ? h("span", null, "from ", stamp(s.start_time, { spansDays })) : null,
    s.stop_time ? h("span", null, "to ", stamp(s.stop_time, { spansDays })) : null,
  ].filter(Boolean);
  const logSection = h("section", { class: "panel", id: "log" }, h("h2", null, "Log"), logSlot);
  const toLogStart = () => {
    handlers.onGo(0);
    logSection.scrollIntoView({ block: "start" });
  };
  const root = [
    h("h1", null, badge(s.result, derived), " ", text(name), " ", h("span", { class: "muted rid" }, `${rid} · section ${sid}`)),
    s.result_reason ? reasonBlock(s.result_reason, { tag: "p", cls: `lead-reason ${resultClass(s.result)}`, cutNote: cutNote(s, toLogStart) }) : null,
    h(
      "div",
      { class: "section-bar" },
      failureNav,
      h("span", { class: "group" }, parentHref ? maybeLink(parentHref, "↑ Parent") : null, maybeLink(treeHref, "Show in tree", { "aria-keyshortcuts": "t" })),
    ),
    facts.length ? h("p", { class: "facts muted" }, facts) : null,
    logSection,
    commandsPanel,
    h("details", { class: "panel fields" }, h("summary", null, h("h2", null, "Section fields")), recordTable(s, spansDays, derived, toLogStart), allFields(section)),
  ];

  return {
    root,
    // {prevHref, nextHref, position, total}: position is -1 when this section is no failure.
    setFailureNav({ prevHref, nextHref, position, total }) {
      const where =
        total === 0 ? "no failures in this result" : position >= 0 ? `failure ${position + 1} of ${total}` : `${total} failure${total === 1 ? "" : "s"} in this result`;
      replaceChildren(
        failureNav,
        maybeLink(prevHref, "‹ Previous failure", { "aria-keyshortcuts": "p", title: "Previous failure (p)" }),
        h("span", { class: "muted where" }, where),
        maybeLink(nextHref, "Next failure ›", { "aria-keyshortcuts": "n", title: "Next failure (n)" }),
      );
    },
    hideFailureNav() {
      replaceChildren(failureNav);
    },
    // A new panel for a mode or page size; paging inside one panel goes through its show().
    makeLogPanel(mode, limit) {
      const panel = logPanel({ mode, limit, onMode: handlers.onMode, onPageSize: handlers.onPageSize, onGo: handlers.onGo, extraActions: saveLink, revealFirstError: reveal, modes: messagesOnly ? ["messages"] : undefined });
      reveal = false;
      replaceChildren(logSlot, panel.root);
      return panel;
    },
    // A section without a log: one quiet line, no log controls, and no commands to look for.
    showNoLog(...message) {
      replaceChildren(logSlot, h("p", { class: "empty no-log" }, ...message));
      commandsPanel.remove();
    },
    showCommands(list) {
      if (!Array.isArray(list) || list.length === 0) {
        replaceChildren(commands, h("p", { class: "empty" }, "No commands, configurations or pings in this section."));
        return;
      }
      replaceChildren(commands, commandsView(list, { onCommand: handlers.onCommand }));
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
