// Browser walk on a device-clean archive, whose summary counts devices while its failures are
// the devices' steps: the Failures tab and the filter name what they count, so "1 of 3 did not
// pass" beside two failed steps is no contradiction; a run time written as a clock reads as one.
//
//   node tests/e2e/webapp_device_clean.mjs BUILD/bin
//
// The device-clean tool belongs to the framework and is not at hand, so the archive's
// CleanResultsDetails.yaml is written here in its shape. Exits 77 when something it needs is
// missing. Screenshots go to test-artifacts/webapp/device-clean-*.png.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { artifacts, browserWalk, prerequisites } from "./lib/browser.mjs";
import { writeDeviceCleanArchive } from "./lib/device_clean.mjs";

const tools = await prerequisites();

const work = mkdtempSync(path.join(tmpdir(), "korvex-device-clean-e2e."));
const archive = path.join(work, "clean.zip");
writeDeviceCleanArchive(archive);

await browserWalk({ ...tools, archive, work, name: "device-clean" }, async ({ base, page, check }) => {
  const shot = (name) => page.screenshot({ path: path.join(artifacts, `device-clean-${name}.png`), fullPage: true });
  const visible = (text) => page.getByText(text).first().waitFor({ state: "visible" });
  const where = () => new URL(page.url());

  await page.goto(`${base}/results`);
  await page.locator("table.results-list tbody tr a").first().click();
  await visible("1 of 3 did not pass");
  // The summary counts devices, the failures are steps: the tab says so.
  const tab = (await page.locator("nav.tabs a.tab").nth(1).textContent()).trim();
  check(tab === "Failures (2 steps)", `the Failures tab names what it counts: ${tab}`);
  const runTime = page.locator("table.kv tr", { hasText: "Run time" }).locator("td span");
  check((await runTime.textContent()) === "4m 30s", `a run time written 0:04:30 reads 4m 30s (${await runTime.textContent()})`);
  const deviceTime = page.locator("span.node", { has: page.getByRole("link", { name: "dut2", exact: true }) }).locator(".rt");
  check((await deviceTime.textContent()) === "1m 05s", `a device's 0:01:05 reads 1m 05s (${await deviceTime.textContent()})`);
  await shot("01-result");

  // The verdict's filter counts the same steps and names them and their device.
  await page.locator("a.verdict").click();
  await visible("Showing 2 steps that did not pass, in 1 testcase, and their parents.");
  await shot("02-not-passed");

  await page.getByRole("link", { name: "Failures (2 steps)" }).click();
  await visible("2 steps did not pass, in 1 testcase.");
  await shot("03-failures");

  // A failure opened from the list goes to the tree at its place with "Show in tree".
  await page.locator("ol.failures li.failure a", { hasText: "verify" }).click();
  await visible("failure 2 of 2");
  const sid = where().pathname.split("/").pop();
  await page.getByRole("link", { name: "Show in tree" }).click();
  await page.locator("ul.tree li.here").first().waitFor({ state: "visible" });
  check(where().search === `?at=${sid}`, `Show in tree opens the tree at the section (${where().search})`);
  check((await page.locator("ul.tree li.here a").first().textContent()) === "verify", "the tree shows the failed step");
  await shot("04-in-tree");
});
