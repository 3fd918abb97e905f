// Browser walk on an xUnit archive written by pytest: the reader writes run times as clocks
// ("0:00:01"), and every place that shows one (results list, Job table, suite and test rows, a
// section's page, tooltips) reads the clock, never the number in front of its first colon.
//
//   node tests/e2e/webapp_xunit.mjs BUILD/bin
//
// Exits 77 when the korvex binary, Chromium, playwright-core or pytest-3 is missing.
// Screenshots go to test-artifacts/webapp/xunit-*.png.
import { spawnSync } from "node:child_process";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { artifacts, browserWalk, prerequisites } from "./lib/browser.mjs";
import { skip, writeZip } from "./lib/setup.mjs";

const tools = await prerequisites();
if (spawnSync("pytest-3", ["--version"]).status !== 0) skip("pytest-3 is not installed (scripts/bootstrap installs it)");

const work = mkdtempSync(path.join(tmpdir(), "korvex-xunit-e2e."));
const archive = path.join(work, "xunit.zip");
// A failing test that runs over a second, so its time is a clock of at least one whole second
// (and its failure is a log to open).
writeFileSync(
  path.join(work, "test_links.py"),
  "import time\n\ndef test_link_settles():\n    time.sleep(1.2)\n    assert 3 == 4, 'link did not settle'\n\ndef test_link_counters():\n    pass\n",
);
const ran = spawnSync("pytest-3", ["-q", "-p", "no:cacheprovider", "--junitxml=xunit.xml", "test_links.py"], { cwd: work, encoding: "utf8" });
if (!ran.stdout.includes("1 failed, 1 passed")) throw new Error(`pytest did not run as planned: ${ran.stdout}${ran.stderr}`);
writeZip(archive, [["xunit.xml", { file: path.join(work, "xunit.xml") }]]);

await browserWalk({ ...tools, archive, work, name: "xunit" }, async ({ base, page, check }) => {
  const shot = (name) => page.screenshot({ path: path.join(artifacts, `xunit-${name}.png`), fullPage: true });
  // A shown run time against its tooltip "0:00:SS (N seconds)": it must read "Ns", N >= 1. The
  // suite's time counts pytest's collection too, which a loaded machine can stretch past 10 s.
  const readsClock = async (locator, what) => {
    const [shown, title] = [(await locator.textContent()).trim(), await locator.getAttribute("title")];
    const m = /^0:00:(\d\d) \((\d+) seconds\)$/.exec(title ?? "");
    const n = m ? Number(m[1]) : NaN;
    check(Boolean(m) && n === Number(m[2]) && n >= 1 && shown === `${n}s`, `${what} reads its clock: ${shown} (${title})`);
  };

  await page.goto(`${base}/results`);
  const row = page.locator("table.results-list tbody tr").first();
  await row.waitFor({ state: "visible" });
  await readsClock(row.locator("td.num span").first(), "the results list's run time");
  await shot("01-list");

  await row.locator("a").first().click();
  await page.locator("table.kv").first().waitFor({ state: "visible" });
  await readsClock(page.locator("table.kv tr", { hasText: "Run time" }).locator("td span"), "the Job table's run time");
  await readsClock(page.locator("ul.tree span.node .rt").first(), "the suite's row");
  const testRow = page.locator("span.node", { has: page.getByRole("link", { name: "test_link_settles" }) });
  await readsClock(testRow.locator(".rt"), "the slow test's row");
  await shot("02-result");

  await testRow.getByRole("link", { name: "test_link_settles" }).click();
  await page.locator(".facts").waitFor({ state: "visible" });
  await readsClock(page.locator(".facts span span").first(), "the section page's run time");
  await shot("03-section");
});
