// The page of a running job: sections as they start and end, and one followed log.
import { h, replaceChildren, badge, text, resultClass, bytes, navLink } from "./dom.js";
import { runTime, stamp } from "./time.js";
import { lineClass } from "./log_panel.js";
import { followableFiles } from "../live_records.js";

// A followed log keeps only its newest lines, so a long tail cannot fill the browser's memory.
const MAX_TAIL_CHARS = 2_000_000;

// handlers: {onSection(record), onSectionPage(offset), onStop(), onTaskLog(), onReadFile(name)}
export function renderLive({ handlers }) {
  const status = h("p", { class: "live-status", role: "status" }, "Connecting…");
  const rows = h("tbody");
  const byId = new Map();
  const logTitle = h("h2", null, "Log");
  const logBody = h("pre", { class: "log live-log" });
  // Nothing is followed yet: no empty log strip.
  const logPanel = h("section", { class: "panel live-log-panel", hidden: true });
  const logPager = h("nav", { class: "pager", hidden: true, "aria-label": "Section log pages" });
  const stop = h("button", { type: "button", class: "btn", disabled: true, onclick: () => handlers.onStop() }, "Stop following");
  const filesBox = h("div", { class: "live-files" });
  const filesNote = h("p", { class: "muted" }, "Refreshed every 10 seconds while the job runs.");
  let filesListed = false;
  const sectionsTable = h("table", { class: "grid" }, h("thead", null, h("tr", null, ["Id", "Type", "Name", "Result", "Started", "Run time"].map((t) => h("th", null, t)))), rows);
  const sectionsPanel = h("section", { class: "panel" }, h("h2", null, "Sections"), sectionsTable);
  const heading = h("h1", null, "Running job");
  const root = [
    heading,
    status,
    h(
      "div",
      { class: "actions" },
      h("button", { type: "button", class: "btn", onclick: () => handlers.onTaskLog() }, "Follow task log"),
      stop,
    ),
    sectionsPanel,
    logPanel,
    h("section", { class: "panel" }, h("h2", null, "Run files"), filesNote, filesBox),
  ];

  logPanel.append(logTitle, logPager, logBody);

  // The followed text, one span per line marked as the archive view marks it. A chunk may end
  // inside a line: that part stays open until the next chunk completes it.
  let shownChars = 0;
  let openLine = null;
  const lineSpan = (line, ending) => {
    const cls = lineClass(line);
    return h("span", { class: cls ? `ln ${cls}` : "ln" }, `${line}${ending}`);
  };
  function clearLog() {
    logBody.replaceChildren();
    shownChars = 0;
    openLine = null;
  }
  function addText(chunk) {
    let textNow = String(chunk ?? "");
    if (openLine) {
      textNow = openLine.text + textNow;
      shownChars -= openLine.text.length;
      openLine.span.remove();
      openLine = null;
    }
    const lines = textNow.split("\n");
    const last = lines.pop();
    const frag = document.createDocumentFragment();
    for (const line of lines) frag.appendChild(lineSpan(line, "\n"));
    if (last) {
      const span = lineSpan(last, "");
      frag.appendChild(span);
      openLine = { span, text: last };
    }
    logBody.appendChild(frag);
    shownChars += textNow.length;
    // A followed log keeps only its newest lines.
    if (shownChars > MAX_TAIL_CHARS) {
      while (shownChars > MAX_TAIL_CHARS / 2 && logBody.firstChild && logBody.firstChild !== openLine?.span) {
        shownChars -= logBody.firstChild.textContent.length;
        logBody.firstChild.remove();
      }
    }
  }
  function showPanel() {
    logPanel.hidden = false;
  }

  const parentOf = new Map();
  // Nesting depth from the parent links seen so far; bounded in case of a loop in the links.
  const depthOf = (id) => {
    let depth = 0;
    for (let p = parentOf.get(id); p !== undefined && p !== null && depth < 50; p = parentOf.get(String(p))) depth += 1;
    return depth;
  };

  // A new section goes after everything already shown below its parent, so children stay
  // nested under their parent whatever order the records arrive in.
  const subtreeEnd = new Map();
  function insertUnderParent(key, row) {
    const parent = parentOf.get(key);
    const parentKey = parent === undefined || parent === null ? null : String(parent);
    const after = parentKey !== null ? subtreeEnd.get(parentKey) || byId.get(parentKey) : null;
    if (after) after.after(row);
    else rows.appendChild(row);
    subtreeEnd.set(key, row);
    for (let p = parentKey, depth = 0; p !== null && depth < 50; depth += 1) {
      if (byId.has(p)) subtreeEnd.set(p, row);
      const up = parentOf.get(p);
      p = up === undefined || up === null ? null : String(up);
    }
  }

  function rowFor(r) {
    const tr = h(
      "tr",
      { class: resultClass(r.result), "data-section-id": String(r.id) },
      h("td", null, text(r.id)),
      h("td", null, text(r.section_type)),
      h(
        "td",
        { style: `padding-left: ${0.5 + 1.2 * depthOf(String(r.id))}rem` },
        // A row without a log (the job's own) has nothing to show.
        r.log_file
          ? h("button", { type: "button", class: "linkish", onclick: () => handlers.onSection(r) }, text(r.section_name))
          : text(r.section_name),
      ),
      h("td", null, badge(r.result)),
      h("td", null, stamp(r.start_time) ?? text(r.start_time)),
      h("td", null, runTime(r.run_time) ?? text(r.run_time)),
    );
    return tr;
  }

  return {
    root,
    setStatus(message) {
      status.textContent = message;
    },
    // A record replaces the row of the same id (its start, then its end).
    upsertSection(r) {
      if (!r || typeof r !== "object" || r.id === undefined) return;
      const key = String(r.id);
      parentOf.set(key, r.parent_id);
      const row = rowFor(r);
      const old = byId.get(key);
      if (old) {
        old.replaceWith(row);
        for (const [id, end] of subtreeEnd) if (end === old) subtreeEnd.set(id, row);
      } else insertUnderParent(key, row);
      byId.set(key, row);
    },
    startLog(title) {
      showPanel();
      logTitle.textContent = title;
      logPager.hidden = true;
      clearLog();
      stop.disabled = false;
    },
    appendLog(chunk) {
      addText(chunk);
      logBody.scrollTop = logBody.scrollHeight;
    },
    // Following ended without the user asking (the connection dropped and could not resume it).
    followingStopped(note) {
      stop.disabled = true;
      addText(`\n[${note}]\n`);
    },
    // One page of a finished section's lines. The live channel sends no line count, so a
    // full page is the only sign that more may follow.
    setLogPage(title, content, offset, limit) {
      showPanel();
      logTitle.textContent = title;
      clearLog();
      const whole = String(content ?? "");
      addText(whole);
      const lines = whole.split("\n").length - (whole.endsWith("\n") ? 1 : 0);
      const btn = (label, target, disabled) =>
        h("button", { type: "button", class: "btn", disabled, onclick: () => handlers.onSectionPage(target) }, label);
      replaceChildren(
        logPager,
        btn("‹ Previous", Math.max(0, offset - limit), offset <= 0),
        h("span", { class: "pager-info" }, lines ? `lines ${offset + 1}–${offset + lines}` : "no more lines"),
        btn("Next ›", offset + limit, lines < limit),
      );
      logPager.hidden = false;
      stop.disabled = true;
    },
    setLog(title, content) {
      showPanel();
      logTitle.textContent = title;
      logPager.hidden = true;
      clearLog();
      addText(content);
      stop.disabled = true;
    },
    stopped() {
      stop.disabled = true;
    },
    // The job no longer runs (ended, or its reporter is gone). What the page showed stays; a page
    // that saw no section says where the run can still be read instead of an empty table.
    // title: what the job is now, for the heading; resultHref: the archived result, when there is one.
    jobGone(title, resultHref) {
      heading.textContent = title;
      filesNote.textContent = filesListed ? "As listed while the job ran." : "Listed only while the job runs.";
      if (byId.size) return;
      const archive = resultHref
        ? h("p", { class: "live-archive" }, "The job's archive holds the whole result: ", navLink(resultHref, "open the archived result"), ".")
        : null;
      replaceChildren(
        sectionsPanel,
        h("h2", null, "Sections"),
        h("p", { class: "live-gone" }, "The sections are no longer available from the job. Its run files still are: “Follow task log” reads the task log from the run directory."),
        archive,
      );
    },
    showFiles(listing) {
      filesListed = true;
      const items = followableFiles(listing);
      const entry = (e) =>
        h(
          "li",
          null,
          e.is_dir ? text(e.item_path) : h("button", { type: "button", class: "linkish", title: "Follow this file", onclick: () => handlers.onReadFile(e.item_path) }, text(e.item_path)),
          " ",
          h("span", { class: "muted" }, e.is_dir ? "folder" : bytes(e.file_size)),
        );
      replaceChildren(filesBox, items.length ? h("ul", null, items.map(entry)) : h("p", { class: "empty" }, "No files yet."));
    },
  };
}
