// Browser walk on archives that opened as an empty job: one without a results file, one whose
// output.xml Robot Framework 7 wrote (schema 5, not read), and results files cut off mid-write (a
// legacy report, GoogleTest's report). Their result pages, Failures views and rows of the results
// list say so and why (a cut-off file by its member and line, never the viewer's extraction
// directory), and claim no pass; a readable Robot archive beside them keeps its counts.
//
//   node tests/e2e/webapp_nothing_read.mjs BUILD/bin
//
// Exits 77 (skipped) when the korvex binary, Chromium, playwright-core or the GoogleTest producer
// is missing. Screenshots go to test-artifacts/webapp/nothing-read-*.png.
import { spawnSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { artifacts, browserWalk, prerequisites } from "./lib/browser.mjs";
import { archiveRoot, binDir, repo, skip, writeZip } from "./lib/setup.mjs";

const tools = await prerequisites();
const gtest = path.join(binDir, "xunit-producer-gtest");
if (!existsSync(gtest)) skip(`${gtest} is not built`);

// The user's archive folder below the walk's HOME, so the results list holds them all.
const { work, roots: folder } = archiveRoot("korvex-nothing-read-e2e");
const robot = (name) => path.join(repo, "tests", "fixtures", "robot", name);
// A report cut off in the middle of its line `line`, as a job killed while writing leaves it.
const cutAtLine = (text, line) => {
  const lines = text.split("\n").slice(0, line);
  lines[line - 1] = lines[line - 1].slice(0, Math.floor(lines[line - 1].length / 2));
  return lines.join("\n");
};
const gtestReport = path.join(work, "gtest.xml");
spawnSync(gtest, [`--gtest_output=xml:${gtestReport}`], { cwd: work });
const ARCHIVES = {
  "raw.zip": [["TaskLog.main", { text: "1: host: 2024-01-01T10:00:00: %JOB-6-INFO: %[pid=1][pname=main]: started\n" }], ["logs/device.log", { text: "device line\n" }]],
  "robot7.zip": [["output.xml", { file: robot("rf7-file.xml") }]],
  "robot6.zip": [["output.xml", { file: robot("rf6-file.xml") }]],
  "legacy-cut.zip": [["ResultsDetails.xml", { text: cutAtLine(readFileSync(path.join(repo, "tests", "fixtures", "legacy_xml", "numbering.xml"), "utf8"), 34) }]],
  "gtest-cut.zip": [["xunit.xml", { text: cutAtLine(readFileSync(gtestReport, "utf8"), 4) }]],
};
for (const [name, members] of Object.entries(ARCHIVES)) writeZip(path.join(folder, name), members);

const SCHEMA_5 = "The results file output.xml could not be read: Robot Framework output schema 5 is not supported (schema 4 and older are).";
const NO_FILE = "No results file was found in this archive.";
// The reader's own words after the member and line vary with the XML library's version.
const CUT = {
  "legacy-cut.zip": /^The results file ResultsDetails\.xml could not be read: ResultsDetails\.xml, line 34: \S.*\.$/s,
  "gtest-cut.zip": /^The results file xunit\.xml could not be read: xunit\.xml, line 4: \S.*\.$/s,
};

await browserWalk({ ...tools, archive: path.join(folder, "raw.zip"), work, name: "nothing-read" }, async ({ base, page, check }) => {
  const shot = (name) => page.screenshot({ path: path.join(artifacts, `nothing-read-${name}.png`), fullPage: true });
  const list = await (await fetch(`${base}/private/v1/standalone/results`)).json();
  const idOf = (name) => list.results.find((r) => path.basename(String(r.archive_location)) === name)?.result_id;
  check(Object.keys(ARCHIVES).every(idOf), `every archive is listed (${JSON.stringify(list.results.map((r) => r.archive_location))})`);

  // The results list: a row per archive; the two empty jobs state why, with no counts.
  await page.goto(`${base}/results`);
  const rowOf = (name) => page.locator("table.results-list tbody tr", { has: page.getByRole("link", { name: idOf(name), exact: true }) });
  await rowOf("robot6.zip").waitFor({ state: "visible" });
  for (const [name, statement] of [["raw.zip", NO_FILE], ["robot7.zip", SCHEMA_5]]) {
    const row = rowOf(name);
    const said = await row.locator("td.nothing-read").allTextContents();
    check(said.length === 1 && said[0] === statement, `the list row of ${name} says: ${statement} (${JSON.stringify(said)})`);
    check((await row.locator("td.num.did-not-pass, td.count-pass, td.count-total").count()) === 0, `the list row of ${name} shows no counts`);
    check((await row.locator(".badge").textContent()) === "no results", `the list row of ${name} is marked "no results"`);
  }
  // A cut-off results file: its member and the line the reader stopped at, not where the viewer
  // extracted it (a private directory, gone at exit).
  const cutSaid = (said) => (name) => said.length === 1 && CUT[name].test(said[0]) && !said[0].includes(tmpdir()) && !said[0].includes("korvex.logviewer");
  for (const name of Object.keys(CUT)) {
    const said = await rowOf(name).locator("td.nothing-read").allTextContents();
    check(cutSaid(said)(name), `the list row of ${name} names the member and line (${JSON.stringify(said)})`);
  }
  const readable = rowOf("robot6.zip");
  check((await readable.locator("td.nothing-read").count()) === 0 && (await readable.locator("td.count-total").count()) === 1, "the readable Robot archive's row keeps its counts");
  await shot("list");

  // Each empty job's result page and its Failures view: the statement, no verdict, no tree.
  for (const [name, statement, label] of [["raw.zip", NO_FILE, "raw"], ["robot7.zip", SCHEMA_5, "robot7"]]) {
    for (const [view, suffix] of [["", ""], ["?view=failures", "-failures"]]) {
      await page.goto(`${base}/results/${idOf(name)}${view}`);
      await page.getByRole("heading", { name: "Job", exact: true }).waitFor({ state: "visible" });
      const said = await page.locator(".nothing-read [role=status]").allTextContents();
      check(said.length === 1 && said[0] === statement, `${name}${view} says: ${statement} (${JSON.stringify(said)})`);
      for (const claim of ["Nothing failed", "did not pass", "Scripts (", "Failures ("]) {
        check((await page.getByText(claim).count()) === 0, `${name}${view} does not show "${claim}"`);
      }
      check((await page.locator(".summary").count()) === 0, `${name}${view} shows no counts`);
      await shot(`${label}${suffix}`);
    }
  }

  for (const name of Object.keys(CUT)) {
    await page.goto(`${base}/results/${idOf(name)}`);
    await page.getByRole("heading", { name: "Job", exact: true }).waitFor({ state: "visible" });
    const said = await page.locator(".nothing-read [role=status]").allTextContents();
    check(cutSaid(said)(name), `the result page of ${name} names the member and line (${JSON.stringify(said)})`);
    await shot(name.replace(".zip", ""));
  }

  // The readable archive is shown as before: counts, tabs and scripts.
  await page.goto(`${base}/results/${idOf("robot6.zip")}`);
  await page.getByText(/^Scripts \(\d+\)$/).waitFor({ state: "visible" });
  check((await page.locator(".nothing-read").count()) === 0, "the readable Robot result states nothing of the kind");
  check((await page.locator(".summary .verdict").count()) === 1 && (await page.getByText(/^Failures \(\d+\)$/).count()) > 0, "the readable Robot result keeps its verdict and Failures tab");
});
