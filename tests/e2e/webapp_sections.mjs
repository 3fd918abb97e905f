// Browser walk over every section page of one archive of each result format: xUnit from
// GoogleTest, PHPUnit (nested suites) and pytest (output on a passed test), the native report
// (a step without a log, a log file the archive lacks), device-clean (a step without a log file),
// the legacy XML report (an "errored" count), Robot Framework and an archive without results.
// No section page shows an error or the viewer's private directory (a failed xUnit test case's
// texts are "captured output"): a section without a log says so quietly and offers no log
// controls, and nothing asks the server for what is not there, except the log a record names that
// the archive lacks and the question about that file.
//
//   node tests/e2e/webapp_sections.mjs BUILD/bin
//
// Exits 77 when the korvex binary, Chromium, playwright-core, pytest-3, phpunit or the GoogleTest
// producer is missing. Screenshots, light and dark, go to test-artifacts/webapp/sections-*.png.
import { spawnSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { browserWalk, openSectionFields, prerequisites, screenshots, sectionSettled, standaloneApi } from "./lib/browser.mjs";
import { writeDemo } from "./lib/demo.mjs";
import { writeDeviceCleanArchive } from "./lib/device_clean.mjs";
import { gtestProducer, writeGtestArchive, writeLegacyArchive, writeRobotArchive } from "./lib/format_archives.mjs";
import { archiveRoot, skip, writeZip } from "./lib/setup.mjs";

const tools = await prerequisites();
gtestProducer();
for (const tool of ["pytest-3", "phpunit"]) {
  if (spawnSync(tool, ["--version"]).status !== 0) skip(`${tool} is not installed (scripts/bootstrap installs it)`);
}

// Every archive sits under the user's archive root, so one viewer lists them all.
const { work, zipPath } = archiveRoot("korvex-sections-e2e");
const run = (argv, cwd) => spawnSync(argv[0], argv.slice(1), { cwd, encoding: "utf8" });

// GoogleTest: passes without output, a failure with output, a skip, a parameterised pair.
writeGtestArchive(zipPath("gtest"), work);

// PHPUnit run over a directory: a suite per class inside the run's suite.
mkdirSync(path.join(work, "php", "tests"), { recursive: true });
writeFileSync(
  path.join(work, "php", "tests", "CalcTest.php"),
  `<?php
use PHPUnit\\Framework\\TestCase;
final class CalcTest extends TestCase
{
    public function testAdds(): void { $this->assertSame(2, 1 + 1); }
    public function testDivides(): void { echo "dividing 1 by 0\\n"; intdiv(1, 0); }
    public function testLater(): void { $this->markTestSkipped("not ready"); }
}
`,
);
run(["phpunit", "--log-junit", path.join(work, "phpunit.xml"), "tests"], path.join(work, "php"));
writeZip(zipPath("phpunit"), [["xunit.xml", { file: path.join(work, "phpunit.xml") }]]);

// pytest with every capture block written: a passed test that printed, one that did not.
writeFileSync(
  path.join(work, "test_out.py"),
  `import sys

def test_quiet():
    pass

def test_prints():
    print("hello from stdout")
    print("second stdout line")
    sys.stderr.write("a warning on stderr\\n")

def test_fails():
    assert 3 == 4, "link did not settle"
`,
);
run(["pytest-3", "-q", "-p", "no:cacheprovider", "-o", "junit_logging=all", `--junitxml=${path.join(work, "pytest.xml")}`, "test_out.py"], work);
writeZip(zipPath("pytest"), [["xunit.xml", { file: path.join(work, "pytest.xml") }]]);

// The native demo with a step that wrote no log and a test case whose log file is not archived.
writeDemo(zipPath("native"), {
  edit: (node) => {
    if (node.name === "STEP 2: reachability") delete node.logs;
    if (node.name === "test_ospf_auth") node.logs.file = "TaskLog.Task-9";
  },
});

// Device-clean: the walk's run of three devices, dut3's last step written without a log file.
writeDeviceCleanArchive(zipPath("device-clean"), { unlogged: "dut3/verify" });

// The legacy XML report (an "errored" count), Robot Framework output as Robot Framework wrote
// it, and an archive without results.
writeLegacyArchive(zipPath("legacy"));
writeRobotArchive(zipPath("robot"));
writeZip(zipPath("raw"), [["notes.txt", { text: "no results here\n" }]]);

const NO_LOG = "This section has no log.";
const NO_OUTPUT = "No output was captured for this test.";

await browserWalk({ ...tools, archive: zipPath("native"), work, name: "sections", timeout: 90000 }, async ({ base, page, watch, check }) => {
  const shot = screenshots(page, "sections");
  const { api, ridOf } = await standaloneApi(page, base);
  check(["gtest", "phpunit", "pytest", "native", "device-clean", "legacy", "robot", "raw"].every((n) => ridOf[n]), `every archive is listed (${Object.keys(ridOf).join(", ")})`);

  // A section page once its log and commands have come (or were never asked for).
  const settled = () => sectionSettled(page);
  const logText = () => page.locator("#log").innerText();
  // The native test case whose log file the archive lacks: its page asks for the log (a failing
  // one: where its first error is), then about that one file; both answer not found, and they
  // are the only requests of the walk that fail.
  const failures = [];
  page.on("response", (res) => {
    if (res.status() >= 400) failures.push(new URL(res.url()).pathname);
  });
  const missingLog = (rid, sid) => rid === ridOf.native && sid === pages["native/test_ospf_auth"];
  const openSection = async (rid, sid) => {
    const missing = missingLog(rid, sid);
    failures.length = 0;
    watch.expectingHttpErrors = missing;
    await page.goto(`${base}/results/${rid}/sections/${encodeURIComponent(sid)}`);
    await settled();
    if (!missing) return;
    await page.waitForLoadState("networkidle");
    watch.expectingHttpErrors = false;
    // A failing section's first question about its log is where its first error is.
    const expected = failures.length === 2 && /\/sections\/[^/]+\/(logline|first_error)$/.test(failures[0]) && failures[0].includes(`/sections/${sid}/`) && failures[1].endsWith("/download/TaskLog.Task-9");
    check(expected, `the missing log's page fails only its log request and the question about its file (${failures.join(", ")})`);
  };

  // Every section page of every archive: no error box anywhere, and a section without a log
  // says so, with nothing to page, find, save or scan.
  const pages = {};
  for (const [name, rid] of Object.entries(ridOf)) {
    const result = await api(`/results/${rid}`);
    const robot = result.meta?.result_format === "robot";
    await page.goto(`${base}/results/${rid}`);
    await page.locator("h1").waitFor();
    await page.locator(".panel").first().waitFor();
    await shot(`00-result-${name}`);
    const faults = [];
    let count = 0;
    for (const script of result.scripts || []) {
      for (const s of script.sections || []) {
        pages[`${name}/${s.section_name}`] = s.id;
        await openSection(rid, s.id);
        count += 1;
        const where = `${name} section ${s.id} (${s.section_type} ${s.section_name})`;
        const boxes = await page.locator(".message.error").allInnerTexts();
        if (boxes.length) faults.push(`${where}: ${boxes.join(" | ")}`);
        if ((await page.evaluate(() => document.body.textContent)).includes("korvex.logviewer.")) faults.push(`${where}: shows the viewer's private directory`);
        if (!robot && !String(s.log_file ?? "").trim()) {
          const want = result.meta?.result_format === "xunit" && s.section_type === "testcase" ? NO_OUTPUT : NO_LOG;
          const quiet = (await page.locator("#log p.no-log").allInnerTexts()).join("");
          const controls = await page.locator("select[aria-label='Page size'], input[aria-label='Find in this page'], a:has-text('Save log'), h2:has-text('Commands')").count();
          if (quiet !== want || controls) faults.push(`${where}: says "${quiet}" with ${controls} log controls`);
        }
      }
    }
    check(faults.length === 0, `${name}: ${count} section pages without an error${faults.length ? `:\n  ${faults.join("\n  ")}` : ""}`);
  }

  // The legacy report's "errored" count did not pass, beside "failed", in the banner and the list.
  await page.goto(`${base}/results`);
  await page.locator("table.results-list tbody tr").first().waitFor();
  const heads = (await page.locator("table.results-list thead th").allInnerTexts()).map((t) => t.trim());
  const legacyRow = page.locator("table.results-list tbody tr", { has: page.getByRole("link", { name: ridOf.legacy, exact: true }) });
  const cells = (await legacyRow.locator("td").allInnerTexts()).map((t) => t.trim());
  const column = (label) => cells[heads.indexOf(label)];
  check(!heads.some((t) => t.toLowerCase() === "errored"), `no column of its own for "errored" (${heads.join(", ")})`);
  check(column("Error") === "1" && column("Fail") === "1" && column("Did not pass") === "2", `the legacy row counts its errored case as an error that did not pass (${cells.join(" | ")})`);
  await shot("08-results-list");
  await page.goto(`${base}/results/${ridOf.legacy}`);
  await page.locator("a.verdict").waitFor();
  check((await page.locator("a.verdict").innerText()) === "2 of 6 did not pass", `the legacy banner: ${await page.locator("a.verdict").innerText()}`);
  const chip = page.locator(".summary a.chip", { hasText: "errored" });
  check((await chip.count()) === 1 && (await chip.innerText()).startsWith("1"), "the errored count is one chip, a filter");
  await page.getByRole("link", { name: /Failures \(2\)/ }).click();
  await page.locator("ol.failures li.failure").nth(1).waitFor();
  check((await page.locator("ol.failures li.failure").count()) === 2, "the Failures tab lists the failed and the errored test case");
  await shot("09-legacy-failures");
  await page.goto(`${base}/results/${ridOf.legacy}`);
  await page.locator("ul.tree li.leaf span.node > a").first().waitFor();
  const legacyNames = await page.locator("ul.tree li.leaf span.node > a").evaluateAll((links) => links.map((a) => a.getBoundingClientRect().x));
  check(legacyNames.length === 4 && legacyNames.every((x) => Math.abs(x - legacyNames[0]) < 0.5), `passed, failed and errored rows' names line up (${legacyNames.join(", ")})`);

  // Badges: one vocabulary whatever the reader wrote; a suite without a result of its own shows
  // what it holds, marked as such; a result without a name is headed by its id once; rows line
  // up whatever their result.
  await page.goto(`${base}/results/${ridOf.gtest}`);
  await page.locator("ul.tree").first().waitFor();
  const heading = await page.locator("h1").innerText();
  check(heading.split(ridOf.gtest).length === 2, `the heading names the result once: ${heading}`);
  const row = (name) => page.locator("span.node", { has: page.getByRole("link", { name, exact: true }) });
  const failed = row("FailsWithOutput").locator(".badge");
  check((await failed.innerText()) === "FAILED" && (await failed.getAttribute("title")) === "Written “fail”", `an xUnit failure reads FAILED: ${await failed.innerText()}`);
  check((await row("Skipped").locator(".badge").innerText()) === "SKIPPED", "an xUnit skip reads SKIPPED");
  const suiteBadge = page.locator("ul.tree > li > details > summary .badge").first();
  check(
    (await suiteBadge.innerText()) === "FAILED" && (await suiteBadge.getAttribute("class")).includes("derived") && /from the sections it holds/.test(await suiteBadge.getAttribute("title")),
    `a suite holding a failure shows it, marked as taken from its sections: ${await suiteBadge.innerText()} (${await suiteBadge.getAttribute("title")})`,
  );
  check((await page.locator(".badge", { hasText: /^n\/a$/i }).count()) === 0, "no N/A badge on a result whose suites hold test cases");
  const x = async (name) => (await row(name).locator(".badge").boundingBox()).x;
  check(Math.abs((await x("FailsWithOutput")) - (await x("Adds"))) < 0.5, `a failed row lines up with a passed one (${await x("FailsWithOutput")} vs ${await x("Adds")})`);
  await shot("10-gtest-result");

  // xUnit: the quiet lines of a passed test without output, a suite row and a nested suite.
  await openSection(ridOf.gtest, pages["gtest/Adds"]);
  check((await logText()).includes(NO_OUTPUT), "a passed GoogleTest case without output says no output was captured");
  await shot("01-gtest-passed-no-output");
  const suite = (await api(`/results/${ridOf.gtest}`)).scripts[0].sections[0];
  await openSection(ridOf.gtest, suite.id);
  check((await logText()).includes(NO_LOG), "a GoogleTest suite row says it has no log");
  await shot("02-gtest-suite");
  const nested = (await api(`/results/${ridOf.phpunit}`)).scripts.flatMap((s) => s.sections).find((s) => s.section_type === "testsuite");
  check(Boolean(nested), "the PHPUnit run has a nested suite");
  if (nested) {
    await openSection(ridOf.phpunit, nested.id);
    check((await logText()).includes(NO_LOG), "a nested PHPUnit suite says it has no log");
    await shot("03-phpunit-nested-suite", { dark: false });
  }

  // A failed GoogleTest case: its texts are in the reader's own file, which its fields call
  // "captured output"; the path the log routes read stays in the API and is shown nowhere.
  const failedCase = pages["gtest/FailsWithOutput"];
  check(String((await api(`/results/${ridOf.gtest}/sections/${failedCase}`)).log_file).endsWith("/xunit-output.log"), "the API keeps the reader's own file for the log routes");
  await openSection(ridOf.gtest, failedCase);
  check((await page.locator("#log pre.log").innerText()).includes("multiplication is off"), "the failed GoogleTest case shows its texts");
  await openSectionFields(page);
  await page.locator("details.all-fields > summary").click();
  const field = (label) => page.locator("details.fields th", { hasText: new RegExp(`^${label}$`) }).locator("xpath=following-sibling::td").innerText();
  check((await field("Log file")) === "captured output" && (await field("log_file")) === "captured output", `its fields name the log "captured output" (${await field("Log file")}, ${await field("log_file")})`);
  check(!(await page.evaluate(() => document.body.textContent)).includes("korvex.logviewer."), "its page shows no private path");
  await shot("11-gtest-failed-fields");

  // The output of a passed pytest test is in its log.
  await openSection(ridOf.pytest, pages["pytest/test_prints"]);
  const printed = await page.locator("#log pre.log").innerText();
  check(["hello from stdout", "second stdout line", "a warning on stderr"].every((t) => printed.includes(t)), "a passed pytest test shows what it wrote");
  await shot("04-pytest-passed-output");

  // Native: a step without `logs`, and a log file the archive does not hold.
  await openSection(ridOf.native, pages["native/STEP 2: reachability"]);
  check((await logText()).includes(NO_LOG), "a native step without logs says it has no log");
  await shot("05-native-step-no-log", { dark: false });
  await openSection(ridOf.native, pages["native/test_ospf_auth"]);
  check((await logText()).includes("The log file “TaskLog.Task-9” is not in this archive."), `a missing log file is named: ${await logText()}`);
  check(!(await page.getByRole("heading", { name: "Commands" }).count()), "no commands are looked for in a missing log");
  await shot("06-native-missing-log");

  // Device-clean: a step without a log file.
  const unlogged = (await api(`/results/${ridOf["device-clean"]}`)).scripts.flatMap((s) => s.sections).find((s) => !s.log_file);
  check(unlogged?.section_name === "verify", "the device-clean run has a step without a log file");
  await openSection(ridOf["device-clean"], unlogged?.id);
  check((await logText()).includes(NO_LOG), "a device-clean step without a log file says it has no log");
  await shot("07-device-clean-step-no-log", { dark: false });
});
