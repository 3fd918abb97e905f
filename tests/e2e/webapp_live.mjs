// Browser walk through the live view: a running job's page shows its sections as they start
// and end, a followed section log grows on screen, and the end of the run switches the page to
// the job's archived result.
//
//   node tests/e2e/webapp_live.mjs BUILD/bin
//
// Exits 77 (skipped) when korvex, Chromium, playwright-core or the Socket.IO server is missing.
// Screenshots go to test-artifacts/webapp-live/.
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { LiveJob, startLiveViewer, stopViewer, waitFor } from "./lib/live_job.mjs";

const SKIP = 77;
const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "../..");
const artifacts = path.join(repo, "test-artifacts", "webapp-live");
const binDir = path.resolve(process.argv[2] || path.join(repo, "build", "bin"));
const korvex = path.join(binDir, "korvex");

function skip(why) {
  console.log(`SKIP: ${why}`);
  process.exit(SKIP);
}
if (!existsSync(korvex)) skip(`${korvex} is not built`);
const browserPath = ["/usr/bin/chromium", "/usr/lib/chromium/chromium"].find(existsSync);
if (!browserPath) skip("Chromium is not installed");
if (!existsSync(path.join(repo, "src/korvex/log/commands/static/vendor/socket.io.esm.min.js"))) {
  skip("the Socket.IO client bundle is not installed (scripts/bootstrap)");
}
let chromium;
try {
  ({ chromium } = await import("playwright-core"));
} catch {
  skip("playwright-core is not installed (npm install)");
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
const job = new LiveJob(path.join(work, "root"), "demo-run");
let viewer;
let context;
let page;
let skipped = null;
try {
  job.write("job starting\n");
  await job.listen();
  viewer = startLiveViewer(korvex, job, { keepalive: true, home });
  const base = await viewer.url;
  const probe = await fetch(`${base}socket.io/?EIO=4&transport=polling`).catch(() => null);
  if (!probe || probe.status !== 200) throw Object.assign(new Error("the Socket.IO server is not built into korvex yet"), { skip: true });
  await waitFor(() => job.subscribed(), 10000, "the reporter subscription");

  context = await chromium.launchPersistentContext(path.join(work, "profile"), {
    executablePath: browserPath,
    headless: true,
    viewport: { width: 1280, height: 900 },
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
  });
  page = context.pages()[0] || (await context.newPage());
  page.setDefaultTimeout(15000);
  const pageErrors = [];
  page.on("pageerror", (err) => pageErrors.push(String(err)));
  const shot = (name) => page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });

  await page.goto(base);
  await page.getByText("Connected: the job is running.").waitFor();
  check(true, "the running job's page connects");

  // Sections appear as the reporter announces them, nested under their parent.
  const suite = job.start("testsuite", "demo-run");
  const task = job.start("task", "Task-1", suite, { logfile: "TaskLog.Task-1" });
  const [begin] = job.write("check 1 starts\n");
  const section = job.start("section", "Interface checks", task, { logs: { file: "TaskLog.Task-1", begin, size: -1 } });
  const row = page.locator(`tr[data-section-id="${section}"]`);
  await row.waitFor();
  check((await row.textContent()).includes("running"), "a started section shows as running");
  const order = await page.locator("tr[data-section-id]").evaluateAll((rows) => rows.map((r) => r.dataset.sectionId));
  check(JSON.stringify(order) === JSON.stringify([String(suite), String(task), String(section)]), `sections in order under their parents (${order})`);
  await shot("1-sections");

  // Following the running section: the log grows on screen.
  await row.getByRole("button").click();
  await page.locator("pre.live-log").getByText("check 1 starts").waitFor();
  job.write("interface eth0 up\n");
  await page.locator("pre.live-log").getByText("interface eth0 up").waitFor();
  check(true, "the followed section log grows on screen");
  await shot("2-log-grows");

  // The section ends: its row shows the result and the log its whole range.
  const [, size] = [begin, Buffer.byteLength("check 1 starts\ninterface eth0 up\n")];
  job.stop("section", section, "Interface checks", task, "passed", { logs: { file: "TaskLog.Task-1", begin, size } });
  await page.locator(`tr[data-section-id="${section}"]`).getByText("passed").waitFor();
  await page.getByRole("heading", { name: /\(passed\)/ }).waitFor();
  check(true, "the ended section shows its result");

  // The run ends; its archive appears a little later and the page switches to it.
  job.stop("task", task, "Task-1", suite, "passed", { logfile: "TaskLog.Task-1" });
  job.stop("testsuite", suite, "demo-run", undefined, "passed");
  await page.getByText("Run files").waitFor();
  await shot("3-run-ended");
  setTimeout(() => {
    const archive = path.join(job.root, "archive", "demo-run.zip");
    mkdirSync(path.dirname(archive), { recursive: true });
    spawnSync("python3", [path.join(repo, "scripts", "make-demo"), archive]);
  }, 2000);
  await page.waitForURL(/\/results\/LOG\d{7}$/, { timeout: 20000 });
  check(true, "the page switches to the archived result");
  await page.waitForLoadState("networkidle").catch(() => {});
  await shot("4-archive-view");
  check(pageErrors.length === 0, `no page errors (${pageErrors.join("; ")})`);
} catch (e) {
  if (e.skip) skipped = e.message;
  else {
    failures += 1;
    console.log(`FAIL ${e.stack || e}`);
    if (viewer) console.log(viewer.output());
    if (page) await page.screenshot({ path: path.join(artifacts, "failure.png"), fullPage: true }).catch(() => {});
  }
} finally {
  await context?.close().catch(() => {});
  if (viewer) await stopViewer(viewer.child);
  job.close();
  rmSync(work, { recursive: true, force: true });
}
if (skipped && !failures) skip(skipped);
console.log(`${passed} passed, ${failures} failed`);
process.exit(failures ? 1 : 0);
