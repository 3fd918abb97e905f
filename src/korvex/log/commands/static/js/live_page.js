// The page of a running job: wires the live channel to the live view.
import { state } from "./state.js";
import { paths } from "./router.js";
import { connectLive } from "./live.js";
import { renderCrumbs, setTitle, showPage, showMessage, describeError } from "./views/layout.js";
import { renderLive } from "./views/live.js";

// Lines per page of a finished section.
const LIVE_PAGE_LINES = 500;

// nav: the navigation this page belongs to; navigate(href) moves to the archived result.
export async function showLive(nav, navigate) {
  renderCrumbs([["Results", paths.results()], ["Running job"]]);
  setTitle("Running job");
  let live = null;
  let tail = null;
  let filesRequested = false;
  let shownSection = null;
  // A section whose whole log is too big for one reply is shown a page at a time instead.
  let pagedFallback = false;
  const latest = new Map();
  const stopTail = () => {
    if (tail && live) live.stopTailing(tail.event, tail.name);
    tail = null;
    view.stopped();
  };
  const view = renderLive({
    handlers: {
      onSection: (rec) => {
        stopTail();
        shownSection = rec;
        pagedFallback = false;
        view.startLog(`Section ${rec.section_name ?? rec.id}`);
        // A running section is tailed; a finished one is read a page at a time, since an
        // unpaged read would send its whole range at once.
        if (rec.result === "running" || rec.stop_time === undefined || rec.stop_time === null) {
          tail = { event: "section_log", name: String(rec.id) };
          live?.sectionLog(rec);
        } else live?.sectionLog(rec, { offset: 0, limit: LIVE_PAGE_LINES });
      },
      onSectionPage: (offset) => shownSection && live?.sectionLog(shownSection, { offset, limit: LIVE_PAGE_LINES }),
      onStop: stopTail,
      onTaskLog: () => {
        stopTail();
        shownSection = null;
        tail = { event: "tasklog", name: "TaskLog.Task-1" };
        view.startLog("Task log");
        live?.tasklog();
      },
      onReadFile: (name) => {
        stopTail();
        shownSection = null;
        tail = { event: "readfile", name };
        view.startLog(name);
        live?.readfile(name);
      },
    },
  });
  showPage(...view.root);
  try {
    live = await connectLive({
      onConnect: () => {
        view.setStatus("Connected: the job is running.");
        live?.testsuite();
        // The server repeats the file list every 10 s by itself; a second request would
        // start a second, unstoppable loop.
        if (!filesRequested) live?.files();
        filesRequested = true;
      },
      onDisconnect: () => view.setStatus("Disconnected from the job; reconnecting…"),
      onError: (t, msg) => {
        if (msg?.received_cmd === "section_log" && shownSection && !pagedFallback && /offset and limit/.test(t)) {
          pagedFallback = true;
          shownSection = latest.get(String(shownSection.id)) || shownSection;
          live?.sectionLog(shownSection, { offset: 0, limit: LIVE_PAGE_LINES });
          return;
        }
        showMessage("error", "Live view:", t);
      },
      onMessage: (msg) => {
        if (!nav.current()) return;
        if (msg.cmd === "section") {
          if (msg.data && msg.data.id !== undefined) latest.set(String(msg.data.id), msg.data);
          view.upsertSection(msg.data);
        }
        else if (msg.cmd === "get_testsuite") (msg.data?.sections || []).forEach((s) => view.upsertSection(s));
        // Chunks already on their way when the user switched logs belong to the old one.
        else if (msg.cmd === "tasklog" || msg.cmd === "readfile") {
          if (tail && tail.event === msg.cmd && tail.name === String(msg.task_name ?? msg.filename)) view.appendLog(msg.data);
        } else if (msg.cmd === "section_log") {
          if (!shownSection || String(shownSection.id) !== String(msg.section_id)) return;
          const title = `Section ${shownSection.section_name ?? msg.section_id} (${msg.status})`;
          if (msg.offset !== undefined) view.setLogPage(title, msg.data, Number(msg.offset), Number(msg.limit));
          else if (msg.status === "running") view.appendLog(msg.data);
          else view.setLog(title, msg.data);
        } else if (msg.cmd === "files") view.showFiles(msg.data);
      },
      onTerminate: (rid) => {
        if (!nav.current()) return;
        view.setStatus("The job has finished.");
        if (rid) navigate(paths.result(rid));
      },
    });
    if (!nav.current()) return live.close();
    state.live = live;
  } catch (e) {
    showMessage("error", "Live view unavailable:", describeError(e));
  }
}
