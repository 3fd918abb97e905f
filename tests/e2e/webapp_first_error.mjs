// Browser walk: a failing section opens its log at its first error line, wherever that is in the
// log and on its page. The demo archive plus failed test cases whose logs (written by the demo's
// own task-log writer) have their only error record first, in the middle or last on a page of
// 100 lines, one below a reason of four lines; at window sizes from 1280×600 to 1920×1080 the line
// opens inside the log box and inside the window. A passing section, a failing one without an
// error line and a URL that names an offset open where they always did; the start picked with
// "« Start" is named in the URL (offset 0) and opens again on reload, Back and Forward.
//
//   node tests/e2e/webapp_first_error.mjs BUILD/bin
//
// Exits 77 when the korvex binary, Chromium or playwright-core is missing. Screenshots, light and
// dark, go to test-artifacts/webapp/first-error-*.png.
import { spawnSync } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { artifacts, browserWalk, prerequisites, screenshots } from "./lib/browser.mjs";
import { repo } from "./lib/setup.mjs";

const tools = await prerequisites();
const work = mkdtempSync(path.join(tmpdir(), "korvex-first-error-e2e."));
const demo = path.join(work, "demo.zip");
const archive = path.join(work, "routing.zip");
const run = (argv) => spawnSync(argv[0], argv.slice(1), { cwd: work, encoding: "utf8" });
if (run(["python3", path.join(repo, "scripts", "make-demo"), demo]).status !== 0) throw new Error("make-demo failed");

// A fourth task of failed test cases, each with its one error record where a page of 100 lines
// puts it: first on its page, in the middle, last, and last below a reason of four lines.
const addTask = String.raw`
import json, sys, zipfile
from importlib.machinery import SourceFileLoader
demo = SourceFileLoader("make_demo", sys.argv[1]).load_module()
source, target, cases = sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
job = demo.Job()
log = job.log("TaskLog.Task-4", 3104, "Task-4")
routes = lambda lg, n: lg.raw("\n".join("  B    10.9.{}.0/24 [20/0] via 10.0.0.2, 00:41:{:02d}".format(i % 250, i % 60) for i in range(n)))
def body(lines, error):
    # Line 1 is the section's start record and its last line its result record.
    def write(lg):
        routes(lg, error - 2)
        lg.record("Failed: route table lacks 10.9.0.0/16", sev=3, name="ERROR")
        routes(lg, lines - error - 1)
    return write
sections = []
for c in cases:
    case = job.section(log, "TestCase", c["name"], "failed", body(c["lines"], c["error"]))
    if c.get("reason"):
        case["result"]["reason"] = c["reason"]
    logged = log.data[case["logs"]["begin"]:case["logs"]["begin"] + case["logs"]["size"]]
    assert logged.count(b"\n") == c["lines"], (c, logged.count(b"\n"))
    sections.append(case)
task = {"id": "Task-4", "name": "route_table.py", "type": "Task", "testscript": "/scripts/routing/route_table.py",
        "logfile": log.name, "starttime": sections[0]["starttime"], "stoptime": sections[-1]["stoptime"], "runtime": 1.0,
        "result": {"value": "failed"}, "summary": demo.summary(failed=len(sections)), "sections": sections}
with zipfile.ZipFile(source) as z:
    members = {n: z.read(n) for n in z.namelist()}
doc = json.loads(members["results.json"])
doc["report"]["tasks"].append(task)
members["results.json"] = json.dumps(doc, indent=2).encode()
members[log.name] = bytes(log.data)
with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as z:
    for n, data in members.items(): z.writestr(n, data)
`;
const reason = ["Failed: route table lacks 10.9.0.0/16", "  expected: B 10.9.0.0/16 via 10.0.0.2", "  found:    nothing", "  after 3 polls over 90 s"].join("\n");
const cases = [
  { name: "test_route_table", lines: 3000, error: 2401, page: "lines 2,401–2,500 of 3,000", where: "first on its page" },
  { name: "test_route_scale", lines: 5000, error: 4000, page: "lines 3,901–4,000 of 5,000", where: "last on its page" },
  { name: "test_route_churn", lines: 3000, error: 1250, page: "lines 1,201–1,300 of 3,000", where: "in the middle of its page" },
  { name: "test_route_leak", lines: 1000, error: 800, page: "lines 701–800 of 1,000", where: "last on its page below a four-line reason", reason },
];
const added = run(["python3", "-c", addTask, path.join(repo, "scripts", "make-demo"), demo, archive, JSON.stringify(cases)]);
if (added.status !== 0) throw new Error(`adding the test cases failed: ${added.stderr}`);

await browserWalk({ ...tools, archive, work, name: "first-error" }, async ({ base, page, check }) => {
  const shot = screenshots(page, "first-error");
  // What the window shows, light and dark: whether the line is in view is the point.
  const windowShot = async (name) => {
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.screenshot({ path: path.join(artifacts, `first-error-${name}${scheme === "dark" ? "-dark" : ""}.png`) });
    }
    await page.emulateMedia({ colorScheme: "light" });
  };
  const result = await (await page.request.get(`${base}/private/v1/standalone/results/LOG0000001`)).json();
  const ids = Object.fromEntries(result.scripts.flatMap((s) => s.sections).map((s) => [s.section_name, s.id]));
  // Opens a section (and the query given) and waits for its log page: the pager's text.
  const open = async (name, query = "") => {
    await page.goto(`${base}/results/LOG0000001/sections/${encodeURIComponent(ids[name])}${query}`);
    await page.locator("#log pre.log").waitFor();
    return (await page.locator("#log .pager-info").first().innerText()).trim();
  };
  // The numbered line `n` of the page shown: whether it is there, marked, inside the log box, and
  // inside the window below its sticky bar; with the window's scroll and the height of a line.
  const lineState = (n) =>
    page.evaluate((n) => {
      const pre = document.querySelector("#log pre.log");
      const line = [...pre.querySelectorAll(".ln")].find((l) => l.querySelector(".ln-no")?.textContent === String(n));
      if (!line) return { shown: false, scrollTop: pre.scrollTop };
      // The box's scrollport: a horizontal scrollbar covers what is under it.
      const edge = pre.getBoundingClientRect().top + pre.clientTop;
      const box = { top: edge, bottom: edge + pre.clientHeight };
      const at = line.getBoundingClientRect();
      const bar = document.querySelector(".topbar").getBoundingClientRect().bottom;
      return {
        shown: true,
        marked: line.classList.contains("ln-error"),
        inBox: at.top >= box.top && at.bottom <= box.bottom,
        inWindow: at.top >= Math.max(0, bar) && at.bottom <= window.innerHeight,
        top: Math.round(at.top),
        bottom: Math.round(at.bottom),
        height: at.height,
        innerHeight: window.innerHeight,
        scrollY: Math.round(window.scrollY),
        text: line.textContent,
        scrollTop: pre.scrollTop,
      };
    }, n);
  // Where the heading, the reason and the first pager sit in the page (not the window).
  const layout = () =>
    page.evaluate(() =>
      ["#content h1", "#content .lead-reason", "#log .pager"].map((sel) => {
        const el = document.querySelector(sel);
        return el ? Math.round(el.getBoundingClientRect().top + window.scrollY) : null;
      }),
    );
  // Waits for the log's pager to read `text` (after a click, a reload, Back or Forward).
  const pagerReads = async (text) => {
    await page.waitForFunction((text) => document.querySelector("#log .pager-info")?.textContent.trim() === text, text).catch(() => {});
    return (await page.locator("#log .pager-info").first().innerText()).trim();
  };
  const offsetInUrl = () => new URL(page.url()).searchParams.get("offset");
  const firstShown = () => page.evaluate(() => document.querySelector("#log pre.log .ln")?.textContent ?? "");

  // The failing test case opens at the page holding line 2,401, that line marked and in view.
  const deep = await open("test_route_table");
  check(/^lines 2,401–2,500 of 3,000$/.test(deep), `the failing test case opens at lines 2,401–2,500 (${deep})`);
  const error = await lineState(2401);
  check(error.shown && error.marked && error.inBox, `line 2,401 is marked and in view in the log box (${JSON.stringify(error)})`);
  check(/Failed: route table lacks 10\.9\.0\.0\/16/.test(error.text ?? ""), "it is the error record");
  check(!new URL(page.url()).searchParams.has("offset"), "the URL is the section's own");
  await shot("01-deep-error");

  // The demo's test_running_config: its FAILED line on its last page.
  const last = await open("test_running_config");
  check(/^lines 1,001–1,021 of 1,021$/.test(last), `test_running_config opens on its last page (${last})`);
  const failed = await lineState(1021);
  check(failed.shown && failed.marked && failed.inBox && /is => FAILED/.test(failed.text ?? ""), `its FAILED line is marked and in view (${JSON.stringify(failed)})`);
  await shot("02-running-config");

  // By bytes the log opens at the error line itself.
  await open("test_route_table", "?mode=bytes");
  check(/%SCRIPT-3-ERROR: .*Failed: route table lacks/.test(await firstShown()), "by bytes the page starts with the error line");

  // Where the log opened before: a passing section, a failing one without an error line, an offset.
  const passing = await open("test_bgp_neighbors");
  check(/^lines 1–\d+ of \d+$/.test(passing) && (await lineState(1)).scrollTop === 0, `a passing section opens at its start (${passing})`);
  const quiet = await open("test_ospf_auth");
  check(/^lines 1–\d+ of \d+$/.test(quiet) && /Starting testcase test_ospf_auth/.test(await firstShown()), `a failing section without an error line opens at its start (${quiet})`);
  const named = await open("test_route_table", "?offset=100");
  check(/^lines 101–200 of 3,000$/.test(named) && (await lineState(101)).scrollTop === 0, `a URL with an offset opens there (${named})`);
  await shot("03-offset");

  // A place the user picks is named in the URL, the start too, and opens again on reload, Back and
  // Forward; a URL that names none opens at the first error.
  await open("test_route_table");
  await page.locator("#log .pager").first().getByRole("button", { name: "« Start" }).click();
  let shown = await pagerReads("lines 1–100 of 3,000");
  check(shown === "lines 1–100 of 3,000" && offsetInUrl() === "0", `« Start shows lines 1–100 and the URL names offset 0 (${shown}, ${page.url()})`);
  await page.reload();
  await page.locator("#log pre.log").waitFor();
  shown = await pagerReads("lines 1–100 of 3,000");
  check(shown === "lines 1–100 of 3,000" && (await lineState(1)).scrollTop === 0, `reloaded, the start shows again (${shown})`);
  await page.goBack();
  shown = await pagerReads("lines 2,401–2,500 of 3,000");
  check(shown === "lines 2,401–2,500 of 3,000" && offsetInUrl() === null, `Back opens the first error again (${shown}, ${page.url()})`);
  await page.goForward();
  shown = await pagerReads("lines 1–100 of 3,000");
  check(shown === "lines 1–100 of 3,000" && offsetInUrl() === "0", `Forward opens the start again (${shown}, ${page.url()})`);
  shown = await open("test_route_table", "?offset=0");
  check(shown === "lines 1–100 of 3,000", `?offset=0 opens the start (${shown})`);
  await shot("06-start");
  // A page size picked at the first error keeps the line's page and names its offset.
  await open("test_route_table");
  await page.locator("#log select[aria-label='Page size']").selectOption("500");
  shown = await pagerReads("lines 2,001–2,500 of 3,000");
  check(shown === "lines 2,001–2,500 of 3,000" && offsetInUrl() === "2000", `a new page size names its offset (${shown}, ${page.url()})`);
  await page.reload();
  shown = await pagerReads("lines 2,001–2,500 of 3,000");
  check(shown === "lines 2,001–2,500 of 3,000", `and opens there again on reload (${shown})`);
  await page.locator("#log select[aria-label='Page size']").selectOption("100");
  await pagerReads("lines 2,001–2,100 of 3,000");

  // At every common window size the error line opens inside the window and the log box, wherever
  // it is on its page; the window moves only when the line needs it, and only so far. Scrolled
  // back up, the page reads as the same page opened at that offset, and the commands coming in
  // later leave the line where it is.
  const sizes = [[1280, 600], [1280, 720], [1400, 900], [1920, 1080]];
  for (const [width, height] of sizes) {
    await page.setViewportSize({ width, height });
    for (const c of cases) {
      const what = `${width}×${height}, ${c.name} (error ${c.where})`;
      const pageShown = await open(c.name);
      check(pageShown === c.page, `${what}: opens at ${c.page} (${pageShown})`);
      const opened = await lineState(c.error);
      check(opened.shown && opened.marked && opened.inBox && opened.inWindow, `${what}: line ${c.error} is in the log box and in the window (${JSON.stringify({ ...opened, text: undefined })})`);
      check(opened.scrollY === 0 || opened.bottom > opened.innerHeight - 4 * opened.height, `${what}: the window moved no further than the line needs (scrollY ${opened.scrollY}, line at ${opened.bottom})`);
      const revealed = await layout();
      await page.locator("#content .commands").filter({ hasNot: page.locator(".loading") }).waitFor();
      const settled = await lineState(c.error);
      check(settled.inBox && settled.inWindow, `${what}: the line stays in view once the commands are in (${JSON.stringify({ ...settled, text: undefined })})`);
      const first = Number(c.page.replace(/^lines ([\d,]+)–.*/, "$1").replace(/,/g, "")) - 1;
      await open(c.name, `?offset=${first}`);
      const plain = await layout();
      check(JSON.stringify(revealed) === JSON.stringify(plain), `${what}: heading, reason and pager sit where the page at offset ${first} has them (${revealed} vs ${plain})`);
    }
    await open("test_route_scale");
    await windowShot(`04-window-${width}x${height}`);
    await open("test_route_leak");
    await windowShot(`05-reason-${width}x${height}`);
  }
  await page.setViewportSize({ width: 1280, height: 900 });
});
