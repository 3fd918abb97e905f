// The live view on a machine without /proc (a chroot, a build root, a sandbox): `korvex logs view
// --liveview` runs in a mount namespace of its own whose /proc is an empty tmpfs, on a running
// `korvex-fakejob`, and a browser (the npm `socket.io-client`, from outside) reads the run
// directory's files. The task log's tail, a section's log (whole and paged) and `readfile` answer
// with the file's content; links in the run directory to a file in it (relative, or absolute
// through either name of the directory) are followed, links out of it refused, and a FIFO is
// refused at once rather than waited on.
//
//   node tests/e2e/liveview_no_proc.mjs BUILD/bin
//
// Exits 77 (skipped) when korvex, korvex-fakejob or socket.io-client is missing, for a sanitized
// build (it reads /proc itself), and where no mount namespace can be made.
import { spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { FakeJob, liveBrowser, startLiveViewer, stopViewer, waitFor } from "./lib/live_job.mjs";
import { checks } from "./lib/checks.mjs";
import { binDir, korvex, skip } from "./lib/setup.mjs";

if (!existsSync(korvex) || !existsSync(path.join(binDir, "korvex-fakejob"))) skip("korvex or korvex-fakejob is not built");
let io;
try {
  ({ io } = await import("socket.io-client"));
} catch {
  skip("socket.io-client is not installed (scripts/bootstrap)");
}
if (/lib[at]san/.test(spawnSync("ldd", [korvex], { encoding: "utf8" }).stdout ?? "")) {
  skip("a sanitized build needs /proc itself");
}
const noProc = ["unshare", "-m", "--propagation", "private", "sh", "-c", 'mount -t tmpfs none /proc && exec "$@"', "sh"];
if (spawnSync(noProc[0], [...noProc.slice(1), "true"]).status !== 0) skip("no mount namespace can be made here");

const tally = checks();
const { check } = tally;

const work = mkdtempSync(path.join(tmpdir(), "korvex-live-noproc."));
let viewer = null;
let job = null;
try {
  job = new FakeJob(binDir, work, "job", [
    { op: "start_task", name: "Task-1" },
    { op: "start_section", type: "TestCase", name: "Checks" },
    { op: "log", count: 3, text: "check line {i}" },
    { op: "stop_section", result: "passed" },
    { op: "log", count: 30, text: "task line {i}" },
    { op: "start_section", type: "TestCase", name: "Running" },
    { op: "log", count: 2, text: "running line {i}" },
  ]);
  await job.ready();
  const run = job.dir;
  // The viewer is given the run directory through a link of the user's: a link in the run
  // directory may name a file through either name.
  const given = path.join(work, "given");
  symlinkSync(run, given);
  writeFileSync(path.join(run, "inside.txt"), "inside file\n");
  writeFileSync(path.join(work, "outside.txt"), "outside file\n");
  symlinkSync("inside.txt", path.join(run, "link_relative"));
  symlinkSync(path.join(run, "inside.txt"), path.join(run, "link_absolute"));
  symlinkSync(path.join(given, "inside.txt"), path.join(run, "link_absolute_given"));
  symlinkSync(path.join(work, "outside.txt"), path.join(run, "link_out"));
  symlinkSync("../../outside.txt", path.join(run, "link_out_relative"));
  symlinkSync(`${run}/../../outside.txt`, path.join(run, "link_out_through"));
  const fifo = spawnSync("mkfifo", [path.join(run, "pipe")]);
  if (fifo.status !== 0) throw new Error(`mkfifo: ${fifo.stderr}`);

  viewer = startLiveViewer(korvex, { dir: given }, { home: work, wrap: noProc });
  const url = await viewer.url;
  await job.subscribers(1);
  const b = liveBrowser(io, url);
  await b.connected();
  await job.step(7);
  const record = (event, name) => b.of("section").find((m) => m.data.event === event && m.data.section_name === name);
  await waitFor(() => record("start_section", "Running"), 60000, "the sections");
  const section = record("stop_section", "Checks").data;
  const running = record("start_section", "Running").data;
  const taskLog = readFileSync(job.taskLog());

  // The task log's tail: from its start on, as the file holds it.
  b.send("tasklog");
  const start = (await waitFor(() => b.of("tail_start")[0] || b.of("error")[0], 60000, "the task log's tail start")).data;
  const wanted = taskLog.subarray(start?.start_bytes ?? 0).toString();
  const chunks = () => b.of("tasklog").map((m) => m.data).join("");
  await waitFor(() => chunks() === wanted, 60000, "the task log's chunks").catch(() => {});
  check("tasklog follows the task log", start?.start_bytes >= 0 && chunks() === wanted && wanted.includes("task line 30"),
        JSON.stringify(b.got.slice(0, 3)).slice(0, 400));
  b.send("stop_tailing", { event_name: "tasklog", name: "TaskLog.Task-1" });

  // A running section's log is followed; a finished one's is read whole or by pages.
  b.got.length = 0;
  b.send("section_log", running);
  const followed = (await waitFor(() => b.of("tail_start")[0] || b.of("error")[0], 60000, "the section's tail start")).data;
  const followedText = taskLog.subarray(followed?.start_bytes ?? 0).toString();
  const followedChunks = () => b.of("section_log").map((m) => m.data).join("");
  await waitFor(() => followedChunks() === followedText, 60000, "the section's chunks").catch(() => {});
  check("section_log follows a running section", followed?.start_bytes >= 0 && followedChunks() === followedText &&
        followedText.includes("running line 2"), JSON.stringify(b.got).slice(0, 400));
  b.send("stop_tailing", { event_name: "section_log", name: String(running.id) });

  const range = taskLog.subarray(section.log_start, section.log_start + section.log_size).toString();
  const lines = range.split(/(?<=\n)/);
  b.got.length = 0;
  b.send("section_log", section);
  b.send("section_log", { ...section, offset: 1, limit: 2 });
  await waitFor(() => b.of("section_log").length + b.of("error").length >= 2, 60000, "the section log replies").catch(() => {});
  const whole = b.of("section_log").find((m) => m.limit === undefined);
  const page = b.of("section_log").find((m) => m.limit === 2);
  check("section_log answers the whole range", whole?.data === range && range.includes("check line 3"), JSON.stringify(b.got).slice(0, 400));
  check("section_log answers a page", page?.data === lines.slice(1, 3).join(""), JSON.stringify(page ?? b.got).slice(0, 400));

  // readfile of a file, of links to it and out of the run directory, and of a FIFO; a section's
  // log behind a link out or a FIFO is refused too.
  const cases = [
    ["readfile", "inside.txt", "inside file\n"],
    ["readfile", "link_relative", "inside file\n"],
    ["readfile", "link_absolute", "inside file\n"],
    ["readfile", "link_absolute_given", "inside file\n"],
    ["readfile", "link_out", null],
    ["readfile", "link_out_relative", null],
    ["readfile", "link_out_through", null],
    ["readfile", "pipe", null],
    ["section_log", { ...section, log_file: "link_out" }, null],
    ["section_log", { ...section, log_file: "pipe" }, null],
    ["section_log", { ...section, log_file: "pipe", offset: 0, limit: 2 }, null],
  ];
  for (const [cmd, data, content] of cases) {
    const what = `${cmd} ${JSON.stringify(typeof data === "string" ? data : { log_file: data.log_file, limit: data.limit })}`;
    b.got.length = 0;
    b.send(cmd, data);
    await waitFor(() => b.of(cmd).length || b.of("error").length, 60000, what).catch(() => {});
    if (content !== null) {
      check(`${what} answers the file's content`, b.of(cmd)[0]?.data === content, JSON.stringify(b.got).slice(0, 300));
      b.send("stop_tailing", { event_name: cmd, name: data });
    } else {
      const error = b.of("error")[0];
      // A FIFO is no file to read: refused as not there, or as not a regular file.
      const refusal = /pipe/.test(what) ? /No such file or directory|Not a regular file/ : /No such file or directory/;
      check(`${what} is refused`, error && refusal.test(error.data) && !b.of(cmd).length,
            JSON.stringify(b.got).slice(0, 300));
    }
  }
  b.socket.close();
} catch (e) {
  tally.crashed(e);
  if (viewer) console.log(viewer.output());
} finally {
  if (viewer) await stopViewer(viewer.child);
  job?.close();
  rmSync(work, { recursive: true, force: true });
}
tally.finish();
