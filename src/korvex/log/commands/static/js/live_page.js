// The page of a running job: wires the live channel to the live view.
import { state } from "./state.js";
import { paths } from "./router.js";
import { connectLive } from "./live.js";
import { renderCrumbs, setTitle, showPage, showMessage, describeError } from "./views/layout.js";
import { renderLive } from "./views/live.js";
import { currentTask, isLive, supersedes } from "./live_records.js";

// Lines per page of a finished section.
const LIVE_PAGE_LINES = 500;

const baseName = (file) => String(file).split("/").pop();

// What the page says for each state of the job ("liveview" {cmd: "job_state"}).
function stateText(msg) {
  if (msg.state === "running") return "Connected: the job is running.";
  if (msg.state === "reporter_lost") {
    const why = msg.reason ? ` (${msg.reason})` : "";
    return `The job's reporter is gone${why}: the job is no longer followed, and what is shown may be incomplete.`;
  }
  return "The job has ended.";
}

// The page's heading once the job no longer runs.
const jobTitle = (msg) => (msg.state === "reporter_lost" ? "Job no longer followed" : "Ended job");

// nav: the navigation this page belongs to; navigate(href) moves to the archived result.
export async function showLive(nav, navigate) {
  renderCrumbs([["Results", paths.results()], ["Running job"]]);
  setTitle("Running job");
  let live = null;
  let tail = null;
  let shownSection = null;
  // Told only once the job no longer runs (on connect, right after the greeting, or when it
  // changes): until then the job runs.
  let jobState = null;
  const jobRuns = () => !jobState || jobState.state === "running";
  let everConnected = false;
  // A section whose whole log is too big for one reply is shown a page at a time instead.
  let pagedFallback = false;
  // The newest record of every section: a record without a stop time never replaces one with
  // (a tree built before the stop arrived is older than the stop record).
  const latest = new Map();
  const remember = (rec) => {
    if (!rec || typeof rec !== "object" || rec.id === undefined) return null;
    const key = String(rec.id);
    if (!supersedes(latest.get(key), rec)) return null;
    latest.set(key, rec);
    return rec;
  };
  const stopTail = () => {
    if (tail && live) live.stopTailing(tail.event, tail.name);
    tail = null;
    view.stopped();
  };
  const followSection = (rec) => {
    shownSection = rec;
    pagedFallback = false;
    view.startLog(`Section ${rec.section_name ?? rec.id}`);
    // A running section is tailed; a finished one is read a page at a time, since an
    // unpaged read would send its whole range at once.
    if (isLive(rec)) {
      tail = { event: "section_log", name: String(rec.id) };
      live?.sectionLog(rec);
    } else live?.sectionLog(rec, { offset: 0, limit: LIVE_PAGE_LINES });
  };
  const followFile = (event, name, title) => {
    shownSection = null;
    tail = { event, name };
    view.startLog(title);
    if (event === "tasklog") live?.tasklog(name);
    else live?.readfile(name);
  };
  // After a reconnect the server has a new session: what this page followed is asked for again.
  const resume = () => {
    if (!tail) return;
    const was = tail;
    if (was.event === "section_log") {
      const rec = latest.get(was.name) || shownSection;
      if (rec) followSection(rec);
      else {
        tail = null;
        view.followingStopped("Following stopped: the connection to the viewer was lost.");
      }
    } else followFile(was.event, was.name, was.event === "tasklog" ? `Task log ${baseName(was.name)}` : was.name);
  };
  const view = renderLive({
    handlers: {
      onSection: (rec) => {
        stopTail();
        followSection(latest.get(String(rec.id)) || rec);
      },
      onSectionPage: (offset) => shownSection && live?.sectionLog(shownSection, { offset, limit: LIVE_PAGE_LINES }),
      onStop: stopTail,
      onTaskLog: () => {
        stopTail();
        const task = currentTask(latest.values());
        if (task) followFile("tasklog", String(task.log_file), `Task log ${baseName(task.log_file)}`);
        else followFile("tasklog", "TaskLog.Task-1", "Task log");
      },
      onReadFile: (name) => {
        stopTail();
        followFile("readfile", name, name);
      },
    },
  });
  showPage(...view.root);
  const showState = (msg) => {
    jobState = msg;
    view.setStatus(stateText(msg));
    if (!jobRuns()) {
      const title = jobTitle(msg);
      renderCrumbs([["Results", paths.results()], [title]]);
      setTitle(title);
      view.jobGone(title, msg.res_uuid ? paths.result(String(msg.res_uuid)) : null);
    }
    if (msg.res_uuid) navigate(paths.result(String(msg.res_uuid)));
  };
  // An answer sent only while the job's reporter is followed: the job runs.
  const confirmRunning = () => {
    if (!jobState) view.setStatus(stateText({ state: "running" }));
  };
  try {
    live = await connectLive({
      onConnect: () => {
        // A job that no longer runs says so right after the greeting; one that runs shows it by
        // the tree: until one of them comes nothing is claimed about it.
        if (jobRuns()) {
          view.setStatus("Connected.");
          live?.testsuite();
        }
        // Each connection is a new session on the server: its file list and tails start anew.
        live?.files();
        if (everConnected) resume();
        everConnected = true;
      },
      onDisconnect: () => view.setStatus("Disconnected from the viewer; reconnecting…"),
      onRetry: (t) => view.setStatus(`${t}; reconnecting…`),
      onError: (t, msg) => {
        // Asked on connect, before the page learnt that the job no longer runs: the reporter's
        // tree is gone with it, and the page already says what it can still show.
        if (msg?.received_cmd === "get_testsuite" && !jobRuns()) return;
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
        if (msg.cmd === "job_state") showState(msg);
        else if (msg.cmd === "section") {
          const rec = remember(msg.data);
          if (rec) view.upsertSection(rec);
        } else if (msg.cmd === "get_testsuite") {
          confirmRunning();
          for (const s of msg.data?.sections || []) {
            const rec = remember(s);
            if (rec) view.upsertSection(rec);
          }
        }
        // Chunks already on their way when the user switched logs belong to the old one.
        else if (msg.cmd === "tasklog" || msg.cmd === "readfile") {
          if (tail && tail.event === msg.cmd && tail.name === String(msg.task_name ?? msg.filename)) view.appendLog(msg.data);
        } else if (msg.cmd === "section_log") {
          if (!shownSection || String(shownSection.id) !== String(msg.section_id)) return;
          const title = `Section ${shownSection.section_name ?? msg.section_id} (${msg.status})`;
          if (msg.offset !== undefined) view.setLogPage(title, msg.data, Number(msg.offset), Number(msg.limit));
          else if (msg.status === "running") view.appendLog(msg.data);
          else view.setLog(title, msg.data);
        } else if (msg.cmd === "files") {
          confirmRunning();
          view.showFiles(msg.data);
        }
      },
      onTerminate: (rid) => {
        if (!nav.current()) return;
        if (rid) return navigate(paths.result(rid));
        // A lost reporter keeps its own words; otherwise the run has ended.
        if (jobState?.state !== "reporter_lost") view.setStatus("The job has ended.");
      },
    });
    if (!nav.current()) return live.close();
    state.live = live;
  } catch (e) {
    showMessage("error", "Live view unavailable:", describeError(e));
  }
}
