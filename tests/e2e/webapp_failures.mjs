// Browser walk from a big failing result to a failure's cause, in light and dark:
// summary count "failed" → first failure's log → next failure twice → the tree around it →
// page search, whole-line byte pages, last page → 100k commands filtered → dark mode →
// unknown section, result and page.
//
//   node tests/e2e/webapp_failures.mjs BUILD/bin
//
// The archive (1,250 test cases, failures three levels deep, a run over two days) is made by
// `scripts/make-demo --big`. Exits 77 when something it needs is missing. Screenshots go to
// test-artifacts/webapp/failures-*.png.
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { artifacts, browserWalk, prerequisites, startViewer, stopViewer } from "./lib/browser.mjs";
import { repo } from "./lib/setup.mjs";

const { korvex, browserPath, chromium } = await prerequisites();

const work = mkdtempSync(path.join(tmpdir(), "korvex-webapp-failures."));
const archive = path.join(work, "nightly.zip");
const made = spawnSync("python3", [path.join(repo, "scripts", "make-demo"), "--big", archive], { encoding: "utf8" });
if (made.status !== 0) throw new Error(`make-demo --big failed: ${made.stderr}`);

await browserWalk({ korvex, browserPath, chromium, archive, work, name: "failures", timeout: 60000 }, async ({ base, page, watch, check }) => {
  const shot = (name) => page.screenshot({ path: path.join(artifacts, `failures-${name}.png`), fullPage: false });
  const visible = (text, scope = page) => scope.getByText(text).first().waitFor({ state: "visible" });
  const expectText = async (what, ...texts) => {
    for (const t of texts) {
      await visible(t);
      check(true, `${what}: shows ${t}`);
    }
  };
  const where = () => new URL(page.url());
  let clicks = 0;
  const click = async (locator) => {
    clicks += 1;
    await locator.click();
  };

  // 0. The app's own helpers, run in the page as the app runs them: a table of cases each.
  await page.goto(`${base}/results/LOG0000001`);
  const units = await page.evaluate(async () => {
    const { duration, when } = await import("/js/format.js");
    const { wholeLines } = await import("/js/views/log_panel.js");
    const { outline, failureNeighbours } = await import("/js/outline.js");
    const out = [];
    const eq = (got, want, what) => out.push([JSON.stringify(got) === JSON.stringify(want), `${what}: ${JSON.stringify(got)}`]);
    for (const [secs, want] of [[0, "0s"], [0.25, "250ms"], [4.5, "4.5s"], [59.6, "1m 00s"], [125, "2m 05s"], [3723, "1h 02m 03s"], [224000, "2d 14h"], ["138750", "1d 14h"], ["n/a", null], [-1, "-1s"], ["1:02:05", "1h 02m 05s"]]) {
      eq(duration(secs), want, `duration(${secs})`);
    }
    eq(when("2026-12-14T06:20:00"), "06:20:00", "a time within one day");
    eq(when("2026-12-15 08:00:07", { spansDays: true }), "Tue 15 Dec, 08:00:07", "a time in a run over days");
    eq(when("2026-12-14T06:20:00", { full: true }), "Mon 14 Dec 2026, 06:20:00", "a full date");
    eq(when("yesterday"), "yesterday", "a text that is no date");
    // Byte pages: [text, readFrom, offset, count] → kept text and its byte range.
    eq(wholeLines("ab\ncd\nef", 0, 0, 100), { text: "ab\ncd\n", start: 0, end: 6 }, "the first page ends on its last newline");
    eq(wholeLines("\ncd\nef", 9, 10, 100), { text: "cd\n", start: 10, end: 13 }, "a page that starts on a line start keeps it");
    eq(wholeLines("xcd\nef\n", 9, 10, 17), { text: "ef\n", start: 13, end: 16 }, "a partial first line is left to the page before");
    eq(wholeLines("ab\ncd", 0, 0, 5), { text: "ab\ncd", start: 0, end: 5 }, "the last page keeps its unterminated line");
    eq(wholeLines("é\nz", 0, 0, 10), { text: "é\n", start: 0, end: 3 }, "ranges count bytes, not characters");
    eq(wholeLines("abcdef", 0, 0, 100), { text: "abcdef", start: 0, end: 6 }, "one line longer than a page is shown as it is");
    // Innermost failures: a failing parent is explained by its failing child, not listed itself.
    const rec = (id, parent, result) => ({ id, parent_id: parent, result });
    const tree = outline({ scripts: [{ sections: [rec("1", null, "failed"), rec("2", "1", "passed"), rec("3", "1", "failed"), rec("4", "3", "errored"), rec("5", "1", "blocked")] }, { sections: [rec("6", null, "FAILED")] }] });
    eq(tree.failures.map((n) => n.id), ["4", "5", "6"], "innermost failures in reading order");
    eq(failureNeighbours(tree, "2").next.id, "4", "the next failure after a passed section");
    eq([failureNeighbours(tree, "5").prev.id, failureNeighbours(tree, "5").position], ["4", 1], "a failure's place and its previous one");
    return out;
  });
  for (const [ok, what] of units) check(ok, what);

  // 1. The result: its summary counts are links.
  await page.goto(`${base}/results/LOG0000001`);
  await expectText("result", "Route scale nightly (demo)", "54 test cases did not pass", "Failures (54)", "54 of 1251 did not pass");
  const failedChip = (await page.locator(".panel .summary").first().locator("a.chip", { hasText: "failed" }).textContent()).trim();
  check(failedChip === "54 failed", `the failed chip agrees with banner and tab (${failedChip})`);
  check((await page.locator("time.stamp").first().textContent()).includes("Mon 14 Dec 2026"), "the start shows its day");
  const runTime = page.locator("table.kv tr", { hasText: "Run time" }).locator("td span");
  check((await runTime.textContent()) === "2d 2h" && (await runTime.getAttribute("title")) === "182026 seconds", "a run over two days reads 2d 2h, its seconds in the tooltip");
  await shot("01-result");
  // With no choice stored, the theme follows the system's preference.
  await page.emulateMedia({ colorScheme: "dark" });
  const systemDark = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  await page.emulateMedia({ colorScheme: "light" });
  const systemLight = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  check(systemDark === "rgb(18, 21, 28)" && systemLight === "rgb(246, 247, 249)", `the page follows the system's colour scheme (${systemDark}, ${systemLight})`);

  // 2. "failed" filters the tree to failures and their parents; the URL holds the filter. Its
  // count is the chip's, the banner's and the tab's: a failed parent is not counted again.
  await click(page.locator("a.chip", { hasText: "failed" }));
  await expectText("failed filter", "Showing 54 failed sections and their parents.");
  check(where().searchParams.get("status") === "failed", "the filter is in the URL");
  check((await page.locator("ul.tree .badge.r-passed").count()) === 0, "the filtered tree shows no passed section");
  await shot("02-failed-filter");

  // 3. The first failure, three levels deep, with its log: the cause is on screen.
  await click(page.locator("ul.tree li.leaf a").first());
  await expectText("first failure", "failure 1 of 54", "FAIL: route table of R3 is short by 904 prefixes");
  check(clicks <= 3, `the first failure's log in ${clicks} clicks`);
  check((await page.locator(".gutter-mark").count()) >= 2, "error and failure lines are marked beside the log");
  check(await page.locator("button[aria-pressed=true]", { hasText: "lines" }).isVisible(), "the log opens in lines mode");
  const errorInView = await page.evaluate(() => {
    const pre = document.querySelector("pre.log");
    const line = pre.querySelector(".ln-error");
    const a = pre.getBoundingClientRect();
    const b = line.getBoundingClientRect();
    return pre.scrollTop > 0 && b.top >= a.top && b.bottom <= a.bottom;
  });
  check(errorInView, "the log opens scrolled to its first error");
  check((await page.locator(".facts time").first().textContent()).startsWith("Mon 14 Dec"), "times show their day in a run over days");
  await shot("03-first-failure");

  // 4. Next failure twice: a button, then the key.
  await page.getByRole("link", { name: "Next failure ›" }).click();
  await expectText("next failure", "failure 2 of 54", "STEP 46.3: prefixes on R2");
  await shot("04-next-failure");
  await page.keyboard.press("n");
  await expectText("next failure by key", "failure 3 of 54", "STEP 19.3: prefixes on R3");
  await shot("05-next-failure-key");
  await page.goBack();
  await expectText("back button", "failure 2 of 54");
  await page.keyboard.press("p");
  await expectText("previous failure by key", "failure 1 of 54");
  // Back to the filtered tree (three steps back, each page shown before the next step, as a
  // person steps back): the section last opened is marked there.
  await page.goBack();
  await expectText("step back", "failure 2 of 54");
  await page.goBack();
  await expectText("step back", "failure 1 of 54");
  await page.goBack();
  const marked = await page
    .waitForFunction(() => {
      const a = document.querySelector("li.here a");
      return new URL(location.href).searchParams.get("status") === "failed" && a?.textContent === "STEP 23.3: prefixes on R3";
    }, null, { timeout: 60000 })
    .then(() => true, () => false);
  check(marked, "Back to the tree marks the section last opened");
  for (let i = 0; i < 3; i += 1) await page.goForward();
  await expectText("forward again", "failure 1 of 54");

  // 5. Search within the page: every match marked, next and previous go round.
  await page.getByRole("searchbox", { name: "Find in this page" }).fill("prefixes installed");
  await expectText("page search", /^1 of \d+$/);
  await page.getByRole("searchbox", { name: "Find in this page" }).press("Enter");
  await expectText("page search next", /^2 of \d+$/);
  check((await page.locator("pre.log mark").count()) > 2, "every match on the page is marked");
  await shot("06-search");

  // 6. The tree, scrolled to the failure and marked, with only the way to it open.
  await page.getByRole("link", { name: "Show in tree" }).click();
  await page.locator("li.here").first().waitFor({ state: "visible" });
  check(where().searchParams.get("status") === "failed", "the way back keeps the filter");
  const opened = await page.evaluate(() => {
    const here = document.querySelector("li.here");
    const open = [...document.querySelectorAll("details[open]")];
    return { scripts: document.querySelectorAll("details.script[open]").length, offPath: open.filter((d) => !d.contains(here)).length, rows: document.querySelectorAll("ul.tree li").length };
  });
  check(opened.scripts === 1 && opened.offPath === 0, `Show in tree opens only the path to the section: ${JSON.stringify(opened)}`);
  check(await page.locator("li.here a").first().evaluate((a) => a === document.activeElement), "focus lands on the section came from");
  await shot("07-tree-reveal");

  // 7. Failures view, one click from the result.
  await page.getByRole("link", { name: "Failures (54)" }).click();
  await expectText("failures view", "Innermost sections that did not pass", "route_scale_01.py › test_01_23_route_scale › STEP 23: verify routes");
  await shot("08-failures-view");
  // A failure opened from that list: "Show in tree" goes to the tree at the section, not back
  // to the list.
  const listed = page.locator("ol.failures li.failure a").nth(1);
  const listedName = await listed.textContent();
  await listed.click();
  await expectText("failure from the list", "failure 2 of 54");
  const listedSid = where().pathname.split("/").pop();
  await page.getByRole("link", { name: "Show in tree" }).click();
  await page.locator("ul.tree li.here").first().waitFor({ state: "visible" });
  check(where().search === `?at=${listedSid}`, `Show in tree from the Failures list opens the tree (${where().search})`);
  check((await page.locator("ul.tree li.here a").first().textContent()) === listedName, `the tree shows the failure: ${listedName}`);
  await shot("08b-failure-in-tree");

  // 8. Byte pages keep whole lines; the last page is one click away.
  await page.goto(`${base}/results/LOG0000001/sections/2?mode=bytes`);
  await expectText("byte page", /bytes 1–(20,[0-4]\d\d|1\d,\d{3}) of 17,/);
  await page.getByRole("button", { name: "Next ›" }).first().click();
  await expectText("next byte page", /bytes (20,[0-4]\d\d|1\d,\d{3})–/);
  const lines = await page.locator("pre.log .ln").allTextContents();
  const whole = /^(\d+: demo-host: |Gi0\/\d+ is up, line protocol is up\n$)/;
  check(whole.test(lines[0]) && whole.test(lines[lines.length - 1]), "a byte page starts and ends on whole lines");
  await page.getByRole("button", { name: "lines", exact: true }).click();
  await page.getByRole("button", { name: "Last page »" }).first().click();
  await expectText("last page", "The result of testcase test_00_interface_sweep is => PASSED");
  await shot("09-last-page");

  // 9. 100,000 commands: the first screen at once, then filters by device and text.
  await expectText("commands", "100,000 found, 60 shown");
  await page.getByRole("combobox", { name: "Device" }).selectOption("R3");
  await page.getByRole("searchbox", { name: "Filter commands by text" }).fill("Gi0/9999");
  await expectText("command filter", /^\d+ of 100,000 match$/);
  check((await page.locator("li.cmd .device").allTextContents()).every((d) => d === "R3"), "the device filter keeps R3 only");
  await page.getByRole("searchbox", { name: "Filter commands by text" }).fill("");
  await expectText("command filter cleared", "25,000 of 100,000 match, 60 shown");
  await shot("10-commands");

  // 10. Keyboard: every step of the walk can be done without a mouse.
  await page.goto(`${base}/results/LOG0000001`);
  await visible("Failures (54)");
  const tabTo = async (pred, max = 40) => {
    for (let i = 0; i < max; i += 1) {
      await page.keyboard.press("Tab");
      if (await page.evaluate(pred)) return true;
    }
    return false;
  };
  check(await tabTo(() => document.activeElement?.classList.contains("chip") && /failed/.test(document.activeElement.textContent)), "Tab reaches the failed count");
  await page.keyboard.press("Enter");
  await visible(/Showing 54 failed/);
  check(await tabTo(() => document.activeElement?.closest?.("li.leaf") !== null, 80), "Tab reaches a failure in the tree");
  await page.keyboard.press("Enter");
  await visible("failure 1 of 54");
  await visible("FAIL: route table of R3 is short by 904 prefixes");
  check(await tabTo(() => document.activeElement?.textContent === "Next failure ›"), "Tab reaches Next failure");
  check(await tabTo(() => document.activeElement?.matches?.("pre.log")), "Tab reaches the log text");

  // 11. Dark mode: the toggle, remembered across a reload.
  await page.getByRole("button", { name: /Dark/ }).click();
  check((await page.evaluate(() => document.documentElement.dataset.theme)) === "dark", "the toggle turns the page dark");
  await page.reload();
  await expectText("dark reload", "failure 1 of 54", "FAIL: route table of R3 is short by 904 prefixes");
  check((await page.evaluate(() => document.documentElement.dataset.theme)) === "dark", "dark mode survives a reload");
  const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  check(bg !== "rgb(246, 247, 249)", `the dark page has a dark background (${bg})`);
  await shot("11-first-failure-dark");
  await page.goto(`${base}/results/LOG0000001?status=notpassed`);
  await visible("Showing 54 sections that did not pass and their parents.");
  await shot("12-failed-filter-dark");
  await page.goto(`${base}/results/LOG0000001?view=failures`);
  await visible("Innermost sections that did not pass");
  await shot("13-failures-view-dark");

  // 12. Unknown section, result and page: a sentence and a way back, in both themes.
  watch.expectingHttpErrors = true;
  await page.goto(`${base}/results/LOG0000001/sections/no-such-section`);
  await expectText("unknown section", "No such section", "Back to the result");
  await page.getByText("Details", { exact: true }).click();
  await expectText("unknown section detail", "Failed to retrieve the section");
  await shot("14-unknown-section-dark");
  await page.getByRole("button", { name: /Light/ }).click();
  await shot("14-unknown-section");
  await page.goto(`${base}/results/LOG0000999`);
  await expectText("unknown result", "No such result", "See all results");
  await shot("15-unknown-result");
  await page.goto(`${base}/results/LOG0000001/no/such/page`);
  await expectText("unknown page", "No such page");
  await shot("16-unknown-page");
  watch.expectingHttpErrors = false;
  await page.getByRole("link", { name: "See all results" }).click();
  await expectText("way back", "Route scale nightly (demo)");

  // 13. Counts in the results list: its columns add up, and a count of 0 is not red.
  await page.goto(`${base}/results`);
  await visible("Route scale nightly (demo)");
  const heads = (await page.locator("table.results-list th").allTextContents()).map((t) => t.trim());
  const row = page.locator("table.results-list tbody tr").first();
  const cells = await row.locator("td").allTextContents();
  const at = (name) => Number(cells[heads.indexOf(name)]);
  check(at("Did not pass") === 54 && at("Pass") + at("Fail") + at("Error") + at("Skip") === at("Total") && at("Total") === 1251, `the list agrees with the result page: ${heads.join("|")} = ${cells.join("|")}`);
  const colour = (selector) => row.locator(selector).evaluate((td) => getComputedStyle(td).color);
  const [zero, failed, failColour] = [await colour("td.count-error"), await colour("td.count-fail"), await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--failed").trim())];
  check(failed !== zero && (await row.locator("td.count-error.zero").count()) === 1, `0 errors are muted, 54 failures are not (${zero} beside ${failed}, red ${failColour})`);

  // 14. Files sort as people count: Task-2 before Task-10.
  await page.goto(`${base}/results/LOG0000001/files`);
  await visible("TaskLog.Task-10");
  const names = (await page.locator("ul.tree.files > li.file .fname").allTextContents()).filter((n) => n.startsWith("TaskLog.Task-"));
  check(names.indexOf("TaskLog.Task-2") < names.indexOf("TaskLog.Task-10") && names.indexOf("TaskLog.Task-9") < names.indexOf("TaskLog.Task-10"), `task logs in natural order: ${names.slice(0, 12).join(", ")}`);

  // 15. An archive that is no zip, found among the stored ones (the command refuses to open one
  // by its path): the page says why and offers no way that cannot work.
  const home = path.join(work, "second");
  mkdirSync(path.join(home, ".korvex", "archive"), { recursive: true });
  writeFileSync(path.join(home, ".korvex", "archive", "broken.zip"), "PK\x03\x04 this is no zip archive");
  const small = path.join(home, "demo.zip");
  const madeSmall = spawnSync("python3", [path.join(repo, "scripts", "make-demo"), small], { encoding: "utf8" });
  if (madeSmall.status !== 0) throw new Error(`make-demo failed: ${madeSmall.stderr}`);
  const second = startViewer(korvex, small, home);
  try {
    const base2 = (await second.url).replace(/\/$/, "");
    watch.expectingHttpErrors = true;
    await page.goto(`${base2}/results`);
    await expectText("results with a broken archive", "Could not be read:", "Routing regression (demo)");
    await page.locator("tr.errored-row").getByRole("link", { name: "Why?" }).click();
    await expectText("unreadable archive", "This archive could not be read", "probably no zip archive", "See all results");
    check((await page.getByRole("link", { name: "Browse its files" }).count()) === 0, "no way to a files view that cannot list anything");
    await shot("17-unreadable-archive");
    await page.getByText("Details", { exact: true }).click();
    await expectText("unreadable archive detail", "Failed to retrieve the result");
    watch.expectingHttpErrors = false;
    await page.getByRole("link", { name: "See all results" }).click();
    await expectText("way back from the broken archive", "Routing regression (demo)");
  } finally {
    await stopViewer(second.child);
  }
});
