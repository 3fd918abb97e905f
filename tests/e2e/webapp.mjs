// Browser walk through the viewer on the demo archive:
// results list → result → section log (next page) → commands → files → downloads.
//
//   node tests/e2e/webapp.mjs BUILD/bin
//
// Exits 77 (skipped) when the korvex binary, its `logs view` command, Chromium or
// playwright-core is missing. Screenshots go to test-artifacts/webapp/.
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { artifacts, browserWalk, prerequisites } from "./lib/browser.mjs";
import { repo } from "./lib/setup.mjs";

const { korvex, browserPath, chromium } = await prerequisites();

const work = mkdtempSync(path.join(tmpdir(), "korvex-webapp-e2e."));
const demo = path.join(work, "demo.zip");
const made = spawnSync("python3", [path.join(repo, "scripts", "make-demo"), demo], { encoding: "utf8" });
if (made.status !== 0) throw new Error(`make-demo failed: ${made.stderr}`);
// Every console error and uncaught page error fails the walk, except the failed resource
// loads of the one step that asks for a missing result on purpose.
await browserWalk({ korvex, browserPath, chromium, archive: demo, work, name: "webapp" }, async ({ base, page, watch, check }) => {

  // A wanted text is a string or RegExp anywhere on the page, or {within: selector, text}.
  const visible = (want) => {
    const scope = want && want.within ? page.locator(want.within) : page;
    const text = want && want.within ? want.text : want;
    return scope.getByText(text).first().waitFor({ state: "visible" });
  };
  const label = (want) => (want && want.within ? `${want.text} in ${want.within}` : String(want));
  const shot = (name) => page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });
  const saveDownload = async (click) => {
    const [download] = await Promise.all([page.waitForEvent("download"), click()]);
    const file = path.join(work, "downloads", download.suggestedFilename());
    await download.saveAs(file);
    return { name: download.suggestedFilename(), data: readFileSync(file) };
  };

  // One row per step: what the user does, then what must be on screen.
  const walk = [
    {
      name: "01-results-list",
      // Opened with an archive path, the root page leads to that result; the list is one
      // click away at /results.
      act: async () => {
        await page.goto(base);
        check(new URL(page.url()).pathname === "/results/LOG0000001", "the root path leads to the opened result");
        await page.goto(`${base}/results`);
      },
      expect: ["Results", "LOG0000001", "Routing regression (demo)"],
    },
    {
      name: "02-result",
      act: () => page.getByRole("link", { name: "LOG0000001" }).first().click(),
      expect: ["routing_regression", "Scripts (4)", "bgp_basic.py", "ospf_check.py", "test_running_config", "demo-host"],
    },
    {
      // A section with a log file opens on a page of lines; a failing one on the page of its
      // first error line, here the last.
      name: "03-section-log",
      act: () => page.getByRole("link", { name: "test_running_config" }).click(),
      expect: ["The result of testcase test_running_config is => FAILED", /lines 1,001–1,021 of 1,021/],
    },
    {
      // Byte pages end on a whole line: the first page stops short of 20,480 bytes.
      name: "04-section-log-bytes",
      act: () => page.getByRole("button", { name: "bytes", exact: true }).click(),
      expect: [/bytes 1–(20,[0-4]\d\d|1\d,\d{3}) of 2\d,\d{3}/],
    },
    {
      name: "04-section-log-next-page",
      act: () => page.getByRole("button", { name: "Next ›" }).first().click(),
      expect: [/bytes (20,[0-4]\d\d|1\d,\d{3})–2\d,\d{3} of 2\d,\d{3}/, "The result of testcase test_running_config is => FAILED"],
    },
    {
      name: "05-section-log-lines",
      act: () => page.getByRole("button", { name: "lines", exact: true }).click(),
      expect: [/lines 1–100 of \d+/],
    },
    {
      name: "06-deep-link-reload",
      // Switching the mode picked the log's start, and the URL names it: a reload opens there again.
      act: () => page.reload(),
      expect: [/lines 1–100 of \d+/],
      then: async () => {
        const q = new URL(page.url()).searchParams;
        check(q.get("mode") === "lines" && q.get("offset") === "0", `the page mode and its start survive a reload (${page.url()})`);
      },
    },
    {
      name: "07-commands",
      act: () => page.getByRole("button", { name: "Show log" }).first().click(),
      expect: ["show running-config", { within: ".cmd-log", text: "Building configuration..." }, { within: ".cmd-log", text: "hostname R1" }],
    },
    {
      name: "08-files",
      act: async () => {
        await page.getByRole("link", { name: /LOG0000001/ }).first().click();
        await visible("Scripts (4)");
        await page.getByRole("link", { name: "Files", exact: true }).click();
      },
      expect: ["TaskLog.Task-1", "reports", "summary.html", "topology.pdf", "health_results.json"],
    },
    {
      name: "09-nested-folder",
      act: () => page.locator("summary", { hasText: "R1" }).click(),
      expect: ["running-config.txt"],
    },
    {
      name: "10-file-view",
      act: () => page.getByRole("link", { name: "env.txt" }).click(),
      expect: ["TESTBED=tb-lab1", /lines 1–3 of 3/],
    },
    {
      name: "11-file-name-to-escape",
      act: async () => {
        await page.goto(`${base}/results/LOG0000001/files`);
        await page.getByRole("link", { name: "rerun#2_100%.txt" }).click();
        await visible("both runs timed out");
        await page.reload();
      },
      expect: ["both runs timed out", "notes/rerun#2_100%.txt"],
    },
    {
      name: "12-archived-page",
      act: () => page.goto(`${base}/results/LOG0000001/files/reports/summary.html`),
      expect: ["Open page in a new tab"],
      then: async () => {
        const heading = page.frameLocator("iframe.archived-page").getByRole("heading", { name: "Routing regression report" });
        await heading.waitFor({ state: "visible" });
        check(true, "the archived HTML page shows in its frame");
      },
    },
    {
      name: "13-unknown-result",
      act: async () => {
        watch.expectingHttpErrors = true;
        await page.goto(`${base}/results/LOG0000999`);
      },
      expect: ["No such result", "See all results"],
      then: async () => {
        watch.expectingHttpErrors = false;
        // The server's own answer waits folded under the sentence.
        await page.getByText("Details", { exact: true }).click();
        await visible("Failed to retrive the result");
        check(true, "the unknown result's page keeps the server's detail");
      },
    },
  ];

  for (const step of walk) {
    await step.act();
    for (const want of step.expect) {
      await visible(want);
      check(true, `${step.name}: shows ${label(want)}`);
    }
    if (step.then) await step.then();
    await shot(step.name);
  }

  // Counts that agree: the job's reason, the banner, the chips, the failures tab, the filter of
  // what did not pass and the results list all say 3 of 7 (1 failed, 1 errored, 1 blocked).
  await page.goto(`${base}/results/LOG0000001`);
  await visible("Scripts (4)");
  const chips = Object.fromEntries(
    (await page.locator(".panel .summary").first().locator(".chip").allTextContents()).map((t) => {
      const [n, ...word] = t.trim().split(/\s+/);
      return [word.join(" "), n];
    }),
  );
  check(
    JSON.stringify(chips) === JSON.stringify({ passed: "2", passx: "1", failed: "1", errored: "1", blocked: "1", skipped: "1", total: "7", success: "42.9%" }),
    `the chips show every word of the summary, the rate rounded: ${JSON.stringify(chips)}`,
  );
  const banner = (await page.locator("a.verdict").textContent()).trim();
  const lead = (await page.locator("p.lead-reason").textContent()).trim();
  const tab = (await page.locator("a.tab", { hasText: "Failures" }).textContent()).trim();
  check(banner === "3 of 7 did not pass" && lead === "3 test cases did not pass" && tab === "Failures (3)", `banner, reason and tab agree: ${banner} / ${lead} / ${tab}`);
  check(Number(chips.failed) + Number(chips.errored) + Number(chips.blocked) === 3, "the chips of what did not pass add up to the banner");
  const scriptRates = await page.locator(".script-body .summary").allTextContents();
  check(scriptRates.some((t) => t.includes("33.3% success")), `a script's success rate is rounded to one decimal: ${scriptRates.join(" / ")}`);
  await page.locator("a.verdict").click();
  await visible("Showing 3 sections that did not pass and their parents.");
  check(new URL(page.url()).searchParams.get("status") === "notpassed", "the banner filters what did not pass");
  const shownResults = (await page.locator("ul.tree .badge").allTextContents()).map((t) => t.toLowerCase());
  check(["failed", "errored", "blocked"].every((w) => shownResults.includes(w)) && !shownResults.includes("passed"), `the filter shows failed, errored and blocked sections: ${shownResults}`);
  await shot("14-did-not-pass");

  await page.goto(`${base}/results`);
  await visible("Routing regression (demo)");
  const heads = (await page.locator("table.results-list th").allTextContents()).map((t) => t.trim());
  const cells = await page.locator("table.results-list tbody tr").first().locator("td").allTextContents();
  const at = (name) => cells[heads.indexOf(name)];
  const words = ["Pass", "Passx", "Fail", "Error", "Block", "Skip"];
  check(words.every((w) => heads.includes(w)), `the list has a column for every word the summary counts: ${heads.join(", ")}`);
  check(words.reduce((sum, w) => sum + Number(at(w)), 0) === Number(at("Total")) && at("Total") === "7", "the list's columns add up to its total");
  check(at("Did not pass") === "3", `the list counts 3 that did not pass (${at("Did not pass")})`);
  await shot("15-results-list-counts");

  // Downloads: the whole archive byte for byte, one archive file, and a saved section log.
  await page.goto(`${base}/results/LOG0000001`);
  await visible("Scripts (4)");
  const archive = await saveDownload(() => page.getByRole("link", { name: "⬇ Download archive" }).click());
  check(archive.name === "demo.zip" && archive.data.equals(readFileSync(demo)), "the archive downloads byte for byte as demo.zip");

  await page.goto(`${base}/results/LOG0000001/files/env.txt`);
  await visible("TESTBED=tb-lab1");
  const envFile = await saveDownload(() => page.getByRole("link", { name: "⬇ Download", exact: true }).click());
  check(envFile.name === "env.txt" && envFile.data.toString().includes("TESTBED=tb-lab1"), "an archive file downloads under its own name");

  await page.goto(`${base}/results/LOG0000001`);
  await page.getByRole("link", { name: "test_running_config" }).click();
  await visible("The result of testcase test_running_config is => FAILED");
  const saved = await saveDownload(() => page.getByRole("link", { name: "⬇ Save log" }).click());
  const savedText = saved.data.toString();
  // A step's name holds a colon, which Windows and macOS refuse in a file name.
  const stepId = await page.evaluate(async () => {
    const result = await (await fetch("/private/v1/standalone/results/LOG0000001")).json();
    return result.scripts.flatMap((x) => x.sections).find((r) => String(r.section_name).startsWith("STEP 1:")).id;
  });
  await page.goto(`${base}/results/LOG0000001/sections/${stepId}`);
  await visible("Starting step STEP 1: neighbors established on R1");
  const step = await saveDownload(() => page.getByRole("link", { name: "⬇ Save log" }).click());
  check(step.name === "STEP 1_ neighbors established on R1.log" && step.data.toString().includes("show bgp summary"), `a step's log saves under a name every desktop takes: ${step.name}`);
  check(
    saved.name === "test_running_config.log" &&
      savedText.includes("Starting testcase test_running_config") &&
      savedText.trimEnd().endsWith("is => FAILED"),
    "save log downloads the whole section log",
  );
});
