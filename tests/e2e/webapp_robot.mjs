// Browser walk on a Robot Framework archive: a section's log is a list of messages the server
// pages by bytes only, so the page offers neither line pages nor a save link, and no request
// the server refuses goes out.
//
//   node tests/e2e/webapp_robot.mjs BUILD/bin
//
// Exits 77 (skipped) when the korvex binary, Chromium or playwright-core is missing.
import { spawnSync } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { artifacts, browserWalk, prerequisites } from "./lib/browser.mjs";
import { repo } from "./lib/setup.mjs";

const tools = await prerequisites();

const work = mkdtempSync(path.join(tmpdir(), "korvex-robot-e2e."));
const archive = path.join(work, "robot.zip");
// output.xml as Robot Framework wrote it.
const zip = `import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], "w") as z: z.write(sys.argv[2], "output.xml")`;
const made = spawnSync("python3", ["-c", zip, archive, path.join(repo, "tests", "fixtures", "robot", "rf6-file.xml")], { encoding: "utf8" });
if (made.status !== 0) throw new Error(`zipping the fixture failed: ${made.stderr}`);

await browserWalk({ ...tools, archive, work, name: "robot" }, async ({ base, page, check }) => {
  await page.goto(base);
  await page.getByRole("link", { name: "Delete Unknown VLAN" }).click();
  await page.locator("pre.log").first().waitFor({ state: "visible" });
  const logText = await page.locator("pre.log").first().textContent();
  check(logText.trim().length > 0, "the section's messages show");
  check((await page.locator(".log-panel button", { hasText: "lines" }).count()) === 0, "no line pages are offered");
  check((await page.getByRole("link", { name: "⬇ Save log" }).count()) === 0, "no save link is offered");

  // A bookmarked line page of a Robot section opens as bytes rather than failing.
  const url = new URL(page.url());
  url.searchParams.set("mode", "lines");
  await page.goto(url.toString());
  await page.locator("pre.log").first().waitFor({ state: "visible" });
  check((await page.locator(".log-panel .message.error").count()) === 0, "a line-page URL shows the messages");
  await page.screenshot({ path: path.join(artifacts, "robot-section.png"), fullPage: true });
});
