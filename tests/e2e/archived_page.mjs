// A hostile page inside an archive: its script tries to read the results API and to trigger a
// log save. Opened from the files view (in the frame, then as a full page) it must run in an
// origin of its own, where both requests fail.
//
// A log save writes /tmp/<section id>.log, a name any viewer on the machine saving a demo copy
// writes too: every section of this run's archive has an id of its own, so the file watched is
// one only this run's viewer can write.
//
//   node tests/e2e/archived_page.mjs BUILD/bin
//
// Exits 77 (skipped) when the korvex binary, Chromium or playwright-core is missing.
import { randomBytes } from "node:crypto";
import { existsSync, mkdtempSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { checker, prerequisites, startViewer, stopViewer } from "./lib/browser.mjs";
import { writeDemo } from "./lib/demo.mjs";

const { korvex, browserPath, chromium } = await prerequisites();

// The probe records what its requests gave in data-result on its body.
const PROBE = `<!doctype html><html><head><title>probe</title></head><body>
<h1>Archived probe</h1>
<script>
const outcome = (what) => { document.body.dataset.result = (document.body.dataset.result || "") + what + ";"; };
const api = "/private/v1/standalone/results";
fetch(api).then((r) => r.text()).then((t) => outcome("read " + t.slice(0, 40)), (e) => outcome("blocked " + e.name));
fetch(api + "/LOG0000001").then((r) => r.json()).then(
  (result) => {
    const section = result.scripts[0].sections[0].id;
    return fetch(api + "/LOG0000001/sections/" + section + "/log_save").then(() => outcome("saved"));
  },
  (e) => outcome("blocked " + e.name),
);
// Tags need no read access: an image of the save route, its section given in the query.
const section = new URLSearchParams(location.search).get("section");
if (section) {
  const img = document.createElement("img");
  img.src = api + "/LOG0000001/sections/" + section + "/log_save";
  document.body.append(img);
}
</script></body></html>`;

const work = mkdtempSync(path.join(tmpdir(), "korvex-archived-page-e2e."));
const demo = path.join(work, "demo.zip");
// Every node the viewer lists as a section (a task, section, plugin or processor: those with a
// type) gets an id of this run's; a section's id is its `id`, else its name.
const runTag = `archived-page-${process.pid}-${randomBytes(4).toString("hex")}`;
const ownIds = (node) => {
  if (typeof node.type === "string") node.id = `${node.id ?? node.name}.${runTag}`;
};
writeDemo(demo, { edit: ownIds, extra: [["reports/probe.html", PROBE]] });

const { child, url: baseUrl, output: viewerOutput } = startViewer(korvex, demo, work, { env: { TMPDIR: work } });
const checks = checker();
const { check } = checks;

// What the probe's requests gave, once both have settled (or the time is up).
async function outcomeOf(frame) {
  await frame.waitForFunction(() => (document.body.dataset.result || "").split(";").length > 2, null, { timeout: 60000 })
    .catch(() => {});
  return frame.evaluate(() => document.body.dataset.result || "");
}

// The file a log save of the result's first section writes (its modification time, or none).
async function firstSection(base) {
  const result = await (await fetch(`${base}private/v1/standalone/results/LOG0000001`)).json();
  return result.scripts[0].sections[0];
}
let savedLog;
async function savedLogStamp(base) {
  savedLog = `/tmp/${(await firstSection(base)).section_id}.log`;
  return existsSync(savedLog) ? `${savedLog} ${statSync(savedLog).mtimeMs}` : `${savedLog} absent`;
}

let context;
try {
  const base = await baseUrl;
  context = await chromium.launchPersistentContext(path.join(work, "profile"), {
    executablePath: browserPath,
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
  });
  const page = context.pages()[0] || (await context.newPage());
  page.setDefaultTimeout(60000);
  const before = await savedLogStamp(base);
  check(savedLog.endsWith(`.${runTag}.log`), `a save of the first section writes a file of this run's own (${savedLog})`);

  await page.goto(`${base}results/LOG0000001/files/reports/probe.html`);
  const frameElement = await page.waitForSelector("iframe.archived-page");
  const frame = await frameElement.contentFrame();
  await frame.waitForSelector("h1");
  const framed = await outcomeOf(frame);
  check(framed.includes("blocked") && !framed.includes("read") && !framed.includes("saved"),
        `in the files view's frame the page's requests fail (${framed})`);

  const full = await context.newPage();
  const section = encodeURIComponent((await firstSection(base)).id);
  await full.goto(`${base}results/LOG0000001/archive/reports/probe.html?section=${section}`);
  await full.waitForTimeout(500);  // time for the image request
  await full.waitForSelector("h1");
  const alone = await outcomeOf(full.mainFrame());
  check(alone.includes("blocked") && !alone.includes("read") && !alone.includes("saved"),
        `opened as a full page its requests fail (${alone})`);
  check((await savedLogStamp(base)) === before, "no log was saved on the page's behalf");

  // The viewer's own pages still read the API.
  await page.goto(`${base}results/LOG0000001`);
  await page.getByText("routing_regression").first().waitFor({ state: "visible" });
  check(true, "the viewer itself still reads the results");
} catch (err) {
  check(false, err && err.stack ? err.stack : err);
  console.log(`viewer output:\n${viewerOutput()}`);
} finally {
  if (context) await context.close().catch(() => {});
  await stopViewer(child);
  rmSync(work, { recursive: true, force: true });
  // Only there when the page's save went through: the name is this run's own.
  if (savedLog && savedLog.endsWith(`.${runTag}.log`)) rmSync(savedLog, { force: true });
}
process.exit(checks.failures ? 1 : 0);
