// Browser walk on a Robot Framework archive: a section's log is a list of messages, paged by
// message counts, so the page offers neither line pages nor a save link, and no request the
// server refuses goes out; run times keep their fraction of a second.
//
//   node tests/e2e/webapp_robot.mjs BUILD/bin
//
// Exits 77 (skipped) when the korvex binary, Chromium or playwright-core is missing.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { artifacts, browserWalk, prerequisites } from "./lib/browser.mjs";
import { repo, writeZip } from "./lib/setup.mjs";

const tools = await prerequisites();

const work = mkdtempSync(path.join(tmpdir(), "korvex-robot-e2e."));
const archive = path.join(work, "robot.zip");
// output.xml as Robot Framework wrote it.
writeZip(archive, [["output.xml", { file: path.join(repo, "tests", "fixtures", "robot", "rf6-file.xml") }]]);

await browserWalk({ ...tools, archive, work, name: "robot" }, async ({ base, page, check }) => {
  await page.goto(base);
  // Robot Framework times have a fraction: the suite's 0:00:00.079000 is 79ms, not 0s.
  const runTime = page.locator("table.kv tr", { hasText: "Run time" }).locator("td span");
  await runTime.waitFor({ state: "visible" });
  const [shown, title] = [await runTime.textContent(), await runTime.getAttribute("title")];
  check(shown === "79ms" && title === "0:00:00.079000 (0.079 seconds)", `the run time reads its fraction: ${shown} (${title})`);
  await page.getByRole("link", { name: "Delete Unknown VLAN" }).click();
  await page.locator("pre.log").first().waitFor({ state: "visible" });
  const logText = await page.locator("pre.log").first().textContent();
  check(logText.trim().length > 0, "the section's messages show");
  check((await page.locator(".log-panel button", { hasText: "lines" }).count()) === 0, "no line pages are offered");
  check((await page.getByRole("link", { name: "⬇ Save log" }).count()) === 0, "no save link is offered");

  // The log pages by messages: the page size is offered, asked for and kept as a message count,
  // apart from the byte page size of the logs that page by bytes.
  const sizes = await page.getByRole("combobox", { name: "Page size" }).locator("option").allTextContents();
  check(sizes.length > 0 && sizes.every((s) => /^\d+ messages$/.test(s)), `page sizes are message counts: ${sizes.join(", ")}`);
  check(/^messages 1–\d+ of \d+$/.test((await page.locator(".pager-info").first().textContent()).trim()), "the pager counts messages");
  const [asked] = await Promise.all([
    page.waitForRequest((req) => /\/log\?/.test(req.url()) && new URL(req.url()).searchParams.get("limit") === "50"),
    page.getByRole("combobox", { name: "Page size" }).selectOption({ label: "50 messages" }),
  ]);
  check(new URL(asked.url()).searchParams.get("offset") === "0", "choosing 50 messages asks for 50 messages");
  await page.locator("pre.log").first().waitFor({ state: "visible" });
  const stored = await page.evaluate(() => [localStorage.getItem("korvex.pageMessages"), localStorage.getItem("korvex.pageBytes")]);
  check(stored[0] === "50" && stored[1] === null, `the message count is kept apart from the byte page size: ${JSON.stringify(stored)}`);
  await page.screenshot({ path: path.join(artifacts, "robot-page-size.png"), fullPage: true });

  // A bookmarked line page of a Robot section opens as its messages rather than failing.
  const url = new URL(page.url());
  url.searchParams.set("mode", "lines");
  await page.goto(url.toString());
  await page.locator("pre.log").first().waitFor({ state: "visible" });
  check((await page.locator(".log-panel .message.error").count()) === 0, "a line-page URL shows the messages");
  await page.screenshot({ path: path.join(artifacts, "robot-section.png"), fullPage: true });
});
