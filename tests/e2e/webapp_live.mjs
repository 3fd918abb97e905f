// Browser walk through the live view: a running job's page shows its sections as they start
// and end, a followed section log grows on screen, and the end of the run switches the page to
// the job's archived result. A job that ended before the page opened shows as ended; on a job
// whose reporter goes away the page follows the running task's log, marks its error lines, and
// then says that the reporter is gone. A page opened after the end, or after the loss, says that
// the sections are gone with the job, shows no error for it and still follows the task log.
//
//   node tests/e2e/webapp_live.mjs BUILD/bin
//
// Exits 77 (skipped) when korvex, its `logs view` command, Chromium, playwright-core or the
// Socket.IO server is missing.
// Screenshots go to test-artifacts/webapp-live/.
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { FakeJob, startLiveViewer, stopViewer } from "./lib/live_job.mjs";
import { duration } from "../../src/korvex/log/commands/static/js/format.js";
import { launch, prerequisites } from "./lib/browser.mjs";
import { binDir, repo, skip } from "./lib/setup.mjs";

const artifacts = path.join(repo, "test-artifacts", "webapp-live");
const { korvex, browserPath, chromium } = await prerequisites();
if (!existsSync(path.join(repo, "src/korvex/log/commands/static/vendor/socket.io.esm.min.js"))) {
  skip("the Socket.IO client bundle is not installed (scripts/bootstrap)");
}

let failures = 0;
let passed = 0;
function check(cond, what) {
  if (cond) {
    passed += 1;
    console.log(`ok   ${what}`);
  } else {
    failures += 1;
    console.log(`FAIL ${what}`);
  }
}

const work = mkdtempSync(path.join(tmpdir(), "korvex-webapp-live."));
const home = path.join(work, "home");
mkdirSync(home);
mkdirSync(artifacts, { recursive: true });
let job;
let viewer;
const others = [];
const otherViewers = [];
let context;
let page;
let skipped = null;
try {
  if (!existsSync(path.join(binDir, "korvex-fakejob"))) throw Object.assign(new Error("korvex-fakejob is not built"), { skip: true });
  job = new FakeJob(binDir, path.join(work, "root"), "demo-run", [
    { op: "start_task", name: "Task-1" },
    { op: "start_section", type: "TestCase", name: "interface_checks" },
    { op: "log", count: 3, rate: 1000, text: "check {i} starts" },
    { op: "log", count: 2, rate: 1000, text: "interface eth{i} up" },
    { op: "stop_section", result: "passed" },
    { op: "stop_task", result: "passed" },
    { op: "end", result: "passed" },
  ], { archiveAfter: 2 });
  await job.ready();
  viewer = startLiveViewer(korvex, job, { keepalive: true, home });
  const base = await viewer.url;
  const probe = await fetch(`${base}socket.io/?EIO=4&transport=polling`).catch(() => null);
  if (!probe || probe.status !== 200) throw Object.assign(new Error("the Socket.IO server is not built into korvex yet"), { skip: true });
  await job.subscribers(1);

  context = await launch(chromium, browserPath, path.join(work, "profile"));
  page = context.pages()[0] || (await context.newPage());
  page.setDefaultTimeout(60000);
  const pageErrors = [];
  page.on("pageerror", (err) => pageErrors.push(String(err)));
  const shot = (name) => page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });
  // A page opened once the job no longer runs: it asks the job for no tree and shows no error for
  // it, says instead that the sections are gone, and still follows the task log. The task log's
  // reply is asked for last, so any answer to the page's earlier requests has come by then.
  const sectionsGone = "The sections are no longer available from the job.";
  const lateWalk = async (name, when) => {
    const said = await page.getByText(sectionsGone).waitFor({ timeout: 15000 }).then(() => true, () => false);
    await page.getByRole("button", { name: "Follow task log" }).click();
    await page.locator("pre.live-log").getByText("Starting task Task-1").first().waitFor();
    check(said && (await page.getByText("“Follow task log” reads the task log").count()) === 1, `after ${when} a late page says the sections are gone and the run files still are`);
    check((await page.locator("tr[data-section-id]").count()) === 0 && !(await page.getByText("Refreshed every 10 seconds").count()), `after ${when} a late page shows no empty table and promises no refresh`);
    const banners = await page.locator(".message.error").allTextContents();
    check(pageErrors.length === 0 && banners.length === 0, `after ${when} a late page shows no error (${[...pageErrors, ...banners].join("; ")})`);
    await shot(name);
  };

  await page.goto(base);
  await page.getByText("Connected: the job is running.").waitFor();
  check(true, "the running job's page connects");

  // Sections appear as the reporter announces them, nested under their parent.
  await job.step(3);
  const rows = page.locator("tr[data-section-id]");
  const sectionRow = rows.filter({ hasText: "interface_checks" });
  await sectionRow.waitFor();
  check((await sectionRow.textContent()).toLowerCase().includes("running"), "a started section shows as running");
  const names = await rows.evaluateAll((trs) => trs.map((r) => r.children[2].textContent.trim()));
  const taskAt = names.indexOf("Task-1");
  check(taskAt >= 0 && names.indexOf("interface_checks") === taskAt + 1, `the section follows its task (${names})`);
  await shot("1-sections");

  // Following the running section: the log grows on screen.
  await sectionRow.getByRole("button").click();
  await page.locator("pre.live-log").getByText("check 3 starts").waitFor();
  await job.step(1);
  await page.locator("pre.live-log").getByText("interface eth2 up").waitFor();
  check(true, "the followed section log grows on screen");
  await shot("2-log-grows");

  // The section ends: its row shows the result and the log its whole range.
  await job.step(1);
  await rows.filter({ hasText: "interface_checks" }).getByText(/passed/i).waitFor();
  await page.getByRole("heading", { name: /\(passed\)/ }).waitFor();
  check(true, "the ended section shows its result");
  const ran = rows.filter({ hasText: "interface_checks" }).locator("td span[title$=' seconds']");
  const shown = ((await ran.textContent()) || "").trim();
  const raw = ((await ran.getAttribute("title")) || "").replace(/ seconds$/, "");
  // However long the section ran on this machine, the row shows the app's own form of the
  // tooltip's seconds.
  check(raw !== "" && shown === duration(Number(raw)) && shown !== raw,
    `its run time reads as a duration (${shown}), the seconds (${raw}) in the tooltip`);

  // The run ends; its archive is written 2 s later and the page switches to it.
  await job.step(2);
  await shot("3-run-ended");
  await page.waitForURL(/\/results\/LOG\d{7}$/, { timeout: 120000 });
  check(true, "the page switches to the archived result");
  await page.waitForLoadState("networkidle").catch(() => {});
  await shot("4-archive-view");
  const banners = await page.locator(".message.error").allTextContents();
  check(pageErrors.length === 0 && banners.length === 0, `no page errors or error messages (${[...pageErrors, ...banners].join("; ")})`);

  // A job that ended before the page was opened (no archive handed over): the page says so
  // instead of "running".
  const ended = new FakeJob(binDir, path.join(work, "ended"), "ended-run", [
    { op: "start_task", name: "Task-1" },
    { op: "stop_task", result: "passed" },
    { op: "end", result: "passed" },
  ]);
  others.push(ended);
  await ended.ready();
  const endedViewer = startLiveViewer(korvex, ended, { home });
  otherViewers.push(endedViewer);
  const endedBase = await endedViewer.url;
  await ended.subscribers(1);
  await ended.step(3);
  await page.goto(endedBase);
  await page.getByText("The job has ended.").waitFor();
  check(!(await page.getByText("the job is running").count()), "a job that ended before the page opened shows as ended");
  check((await page.locator("h1").innerText()) === "Ended job" && (await page.title()).startsWith("Ended job"), `the heading and title of an ended job: ${await page.locator("h1").innerText()}`);
  await lateWalk("5-ended-job", "the job ended");

  // A running job whose reporter goes away: the page's details, then the loss.
  const lost = new FakeJob(binDir, path.join(work, "lost"), "lost-run", [
    { op: "start_task", name: "Task-1" },
    { op: "log", count: 2, rate: 1000, text: "first task {i}" },
    { op: "stop_task", result: "passed" },
    { op: "start_task", name: "Task-2" },
    { op: "log", count: 2, rate: 1000, text: "second task {i}" },
    { op: "log", count: 1, level: "ERROR", text: "link eth1 down" },
    { op: "log", count: 1, text: "after the reconnect" },
    { op: "drop" },
  ]);
  others.push(lost);
  await lost.ready();
  // Restartable on its port: connections the browser leaves open do not hold the port.
  const viewerOn = (port) => startLiveViewer(korvex, lost, { home, port, extra: ["--reuse-port"] });
  const lostViewer = viewerOn(0);
  otherViewers.push(lostViewer);
  const lostBase = await lostViewer.url;
  await lost.subscribers(1);
  await lost.step(6);
  pageErrors.length = 0;
  await page.goto(lostBase);
  await page.getByText("Connected: the job is running.").waitFor();
  const lostRows = page.locator("tr[data-section-id]");
  await lostRows.filter({ hasText: "Task-2" }).waitFor();
  check(await page.locator(".live-log-panel").isHidden(), "no log strip before anything is followed");
  const jobRow = lostRows.filter({ hasText: "lost-run" });
  check((await jobRow.count()) === 1 && (await jobRow.getByRole("button").count()) === 0, "the job's row offers no log");
  const files = page.locator(".live-files");
  await files.getByText("TaskLog.Task-2").waitFor();
  check(!(await files.getByText("reporter.sock").count()), "reporter.sock is not offered as a file");
  await page.getByRole("button", { name: "Follow task log" }).click();
  const followed = page.locator("pre.live-log");
  await followed.getByText("second task 2").waitFor();
  check(!(await followed.getByText("first task 1").count()), "Follow task log follows the running task (Task-2)");
  const marked = followed.locator(".ln-error");
  await marked.first().waitFor();
  check((await marked.first().textContent()).includes("link eth1 down"), "an error line of the followed log is marked");
  await shot("6-follow-running-task");
  // The viewer restarts on the same port: the page reconnects, asks for the file list again and
  // goes on following the task log.
  const port = new URL(lostBase).port;
  await stopViewer(lostViewer.child);
  await page.getByText(/reconnecting/).waitFor();
  // A reconnection attempt fails while the viewer is down: a passing state, never an error banner.
  await page.getByText(/Cannot connect to the live view.*reconnecting/).waitFor();
  const againViewer = viewerOn(port);
  otherViewers.push(againViewer);
  await againViewer.url;
  await page.getByText("Connected: the job is running.").waitFor();
  // The old viewer's subscription ended with its process; this one is the new viewer's.
  await lost.subscribers(1);
  await lost.step(1);
  await followed.getByText("after the reconnect").waitFor();
  check((await followed.getByText("second task 2").count()) >= 1, "after a reconnect the page resumes following the task log");
  await lost.step(1);
  await page.getByText(/reporter is gone/).waitFor();
  check(!(await page.getByText("the job is running").count()), "the lost reporter shows on the page");
  check((await page.locator("h1").innerText()) === "Job no longer followed", `the heading of a job whose reporter is gone: ${await page.locator("h1").innerText()}`);
  await shot("7-reporter-lost");
  const lostBanners = await page.locator(".message.error").allTextContents();
  check(pageErrors.length === 0 && lostBanners.length === 0, `no page errors or error messages (${[...pageErrors, ...lostBanners].join("; ")})`);
  check((await lostRows.filter({ hasText: "Task-2" }).count()) === 1 && !(await page.getByText(sectionsGone).count()), "a page that followed the job keeps its sections");

  // A page opened after the reporter was lost: the state, and what can still be read.
  await page.goto(lostBase);
  await page.getByText(/reporter is gone/).waitFor();
  await lateWalk("8-late-after-lost", "the reporter was lost");
} catch (e) {
  if (e.skip) skipped = e.message;
  else {
    failures += 1;
    console.log(`FAIL ${e.stack || e}`);
    if (viewer) console.log(viewer.output());
    for (const v of otherViewers) console.log(v.output());
    if (page) await page.screenshot({ path: path.join(artifacts, "failure.png"), fullPage: true }).catch(() => {});
  }
} finally {
  await context?.close().catch(() => {});
  if (viewer) await stopViewer(viewer.child);
  for (const v of otherViewers) await stopViewer(v.child);
  job?.close();
  for (const j of others) j.close();
  rmSync(work, { recursive: true, force: true });
}
if (skipped && !failures) skip(skipped);
console.log(`${passed} passed, ${failures} failed`);
process.exit(failures ? 1 : 0);
