// Browser walk: a failing section opens its log at its first error line, wherever that is in the
// log. The demo archive plus a failed test case whose 3,000-line log has its only error record on
// line 2,401 (written by the demo's own task-log writer). A passing section, a failing one without
// an error line and a URL that names an offset open where they always did.
//
//   node tests/e2e/webapp_first_error.mjs BUILD/bin
//
// Exits 77 when the korvex binary, Chromium or playwright-core is missing. Screenshots, light and
// dark, go to test-artifacts/webapp/first-error-*.png.
import { spawnSync } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { browserWalk, prerequisites, screenshots } from "./lib/browser.mjs";
import { repo } from "./lib/setup.mjs";

const tools = await prerequisites();
const work = mkdtempSync(path.join(tmpdir(), "korvex-first-error-e2e."));
const demo = path.join(work, "demo.zip");
const archive = path.join(work, "routing.zip");
const run = (argv) => spawnSync(argv[0], argv.slice(1), { cwd: work, encoding: "utf8" });
if (run(["python3", path.join(repo, "scripts", "make-demo"), demo]).status !== 0) throw new Error("make-demo failed");

// A fourth task: test_route_table, 3,000 lines, its one error record on line 2,401.
const addTask = String.raw`
import json, sys, zipfile
from importlib.machinery import SourceFileLoader
demo = SourceFileLoader("make_demo", sys.argv[1]).load_module()
source, target = sys.argv[2:]
job = demo.Job()
log = job.log("TaskLog.Task-4", 3104, "Task-4")
def body(lg):
    routes = lambda n: lg.raw("\n".join("  B    10.9.{}.0/24 [20/0] via 10.0.0.2, 00:41:{:02d}".format(i % 250, i % 60) for i in range(n)))
    routes(2399)
    lg.record("Failed: route table lacks 10.9.0.0/16", sev=3, name="ERROR")
    routes(598)
case = job.section(log, "TestCase", "test_route_table", "failed", body)
assert log.data.count(b"\n") == 3000, log.data.count(b"\n")
task = {"id": "Task-4", "name": "route_table.py", "type": "Task", "testscript": "/scripts/routing/route_table.py",
        "logfile": log.name, "starttime": case["starttime"], "stoptime": case["stoptime"], "runtime": case["runtime"],
        "result": {"value": "failed"}, "summary": demo.summary(failed=1), "sections": [case]}
with zipfile.ZipFile(source) as z:
    members = {n: z.read(n) for n in z.namelist()}
doc = json.loads(members["results.json"])
doc["report"]["tasks"].append(task)
members["results.json"] = json.dumps(doc, indent=2).encode()
members[log.name] = bytes(log.data)
with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as z:
    for n, data in members.items(): z.writestr(n, data)
`;
const added = run(["python3", "-c", addTask, path.join(repo, "scripts", "make-demo"), demo, archive]);
if (added.status !== 0) throw new Error(`adding the test case failed: ${added.stderr}`);

await browserWalk({ ...tools, archive, work, name: "first-error" }, async ({ base, page, check }) => {
  const shot = screenshots(page, "first-error");
  const result = await (await page.request.get(`${base}/private/v1/standalone/results/LOG0000001`)).json();
  const ids = Object.fromEntries(result.scripts.flatMap((s) => s.sections).map((s) => [s.section_name, s.id]));
  // Opens a section (and the query given) and waits for its log page: the pager's text.
  const open = async (name, query = "") => {
    await page.goto(`${base}/results/LOG0000001/sections/${encodeURIComponent(ids[name])}${query}`);
    await page.locator("#log pre.log").waitFor();
    return (await page.locator("#log .pager-info").first().innerText()).trim();
  };
  // The numbered line `n` of the page shown: whether it is there, marked, and inside the log box.
  const lineState = (n) =>
    page.evaluate((n) => {
      const pre = document.querySelector("#log pre.log");
      const line = [...pre.querySelectorAll(".ln")].find((l) => l.querySelector(".ln-no")?.textContent === String(n));
      if (!line) return { shown: false, scrollTop: pre.scrollTop };
      const box = pre.getBoundingClientRect();
      const at = line.getBoundingClientRect();
      return { shown: true, marked: line.classList.contains("ln-error"), inBox: at.top >= box.top && at.bottom <= box.bottom, text: line.textContent, scrollTop: pre.scrollTop };
    }, n);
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
});
