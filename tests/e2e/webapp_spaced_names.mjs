// Browser walk on files whose names hold a blank: the demo with "logs/with space.txt" and
// "reports/topo 1.html" added. From the files view each opens (the text file's lines, the page in
// its frame), opens again on reload and on Back, and downloads under its own name; so do files
// whose names hold a percent escape, which a browser would decode in a plain `filename`, or a
// letter beyond ASCII.
//
//   node tests/e2e/webapp_spaced_names.mjs BUILD/bin
//
// Exits 77 when the korvex binary, Chromium or playwright-core is missing.
// Screenshots go to test-artifacts/webapp/spaced-*.png.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { artifacts, browserWalk, prerequisites } from "./lib/browser.mjs";
import { writeDemo } from "./lib/demo.mjs";

const tools = await prerequisites();
const work = mkdtempSync(path.join(tmpdir(), "korvex-spaced-e2e."));
const archive = path.join(work, "spaced.zip");
// Saved under these very names, not "a b.txt" nor "e%f.txt"; blanks and letters beyond ASCII kept.
const escaped = ["a%20b.txt", "c d.txt", "e%25f.txt", "café ü.log"];
writeDemo(archive, {
  extra: [
    ["logs/with space.txt", "first line of the spaced log\nsecond line\n"],
    ["reports/topo 1.html", "<!doctype html><title>topo</title><h1>Topology one</h1>"],
    ...escaped.map((name) => [`logs/${name}`, `the file ${name}\n`]),
  ],
});

await browserWalk({ ...tools, archive, work, name: "spaced" }, async ({ base, page, check }) => {
  const shot = (name) => page.screenshot({ path: path.join(artifacts, `spaced-${name}.png`), fullPage: true });
  const visible = (text) => page.getByText(text).first().waitFor({ state: "visible" });
  // The link to a file of the files view, its folder opened when it is closed.
  const fileLink = async (folder, name) => {
    const link = page.getByRole("link", { name, exact: true });
    await page.locator("summary", { hasText: folder }).first().waitFor({ state: "visible" });
    if (!(await link.isVisible())) await page.locator("summary", { hasText: folder }).first().click();
    return link;
  };
  // The name the open file's "⬇ Download" saves it under.
  const downloadedName = async () => {
    const [download] = await Promise.all([
      page.waitForEvent("download"),
      page.getByRole("link", { name: "⬇ Download", exact: true }).click(),
    ]);
    return download.suggestedFilename();
  };

  await page.goto(`${base}/results/LOG0000001/files`);
  await (await fileLink("logs/", "with space.txt")).click();
  await visible("first line of the spaced log");
  check(page.url().endsWith("/files/logs/with%20space.txt"), `the file's address holds its name: ${page.url()}`);
  await shot("01-text-file");
  await page.reload();
  await visible("first line of the spaced log");
  check(true, "the text file opens again on reload");

  const spacedSaved = await downloadedName();
  check(spacedSaved === "with space.txt", `it downloads under its own name: ${spacedSaved}`);

  await page.goto(`${base}/results/LOG0000001/files`);
  await (await fileLink("reports/", "topo 1.html")).click();
  const heading = page.frameLocator("iframe.archived-page").getByRole("heading", { name: "Topology one" });
  await heading.waitFor({ state: "visible" });
  check(true, "the page with a blank in its name shows in its frame");
  await shot("02-archived-page");

  await page.goBack();
  await page.goBack();
  await visible("first line of the spaced log");
  check(true, "Back opens the text file again");

  for (const name of escaped) {
    await page.goto(`${base}/results/LOG0000001/files`);
    await (await fileLink("logs/", name)).click();
    await visible(`the file ${name}`);
    const saved = await downloadedName();
    check(saved === name, `"${name}" downloads under its own name: ${saved}`);
  }
});
