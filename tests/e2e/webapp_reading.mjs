// Browser walk over how a result reads: failure messages keep their lines (GoogleTest's values,
// pytest's assertion, a native reason over several lines) and a long one stays bounded in the
// Failures list; one the xUnit reader cut says so where it ends, and where the whole is when the
// test has a log (whose start it opens, also when asked before the first error's page has come);
// siblings' names in the tree start in one column whatever their type's length
// (the native demo, a native report with long type names, the legacy XML report); and a Robot
// Framework keyword that did not run reads in the page's own words, with what was written in its
// tooltip; the marks beside a log's text are titled with their line's text, apart from its number;
// and in a browser without Intl.Segmenter (Firefox before 125) the pages still load and show.
//
//   node tests/e2e/webapp_reading.mjs BUILD/bin
//
// Exits 77 when the korvex binary, Chromium, playwright-core, pytest-3 or a GoogleTest producer
// is missing. Screenshots, light and dark, go to test-artifacts/webapp/reading-*.png.
import { spawnSync } from "node:child_process";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { browserWalk, openSectionFields, prerequisites, screenshots, standaloneApi, watchErrors } from "./lib/browser.mjs";
import { writeDemo } from "./lib/demo.mjs";
import { archiveRoot, binDir, repo, skip, writeZip } from "./lib/setup.mjs";

const tools = await prerequisites();
const gtest = path.join(binDir, "xunit-producer-gtest");
const gtestLong = path.join(binDir, "xunit-producer-gtest-long");
for (const program of [gtest, gtestLong]) if (!existsSync(program)) skip(`${program} is not built`);
if (spawnSync("pytest-3", ["--version"]).status !== 0) skip("pytest-3 is not installed (scripts/bootstrap installs it)");

// Every archive sits under the user's archive root, so one viewer lists them all.
const { work, zipPath } = archiveRoot("korvex-reading-e2e");
const run = (argv, cwd) => spawnSync(argv[0], argv.slice(1), { cwd, encoding: "utf8" });

// GoogleTest: "Expected equality of these values:" with the values indented below it.
run([gtest, `--gtest_output=xml:${path.join(work, "gtest.xml")}`], work);
writeZip(zipPath("gtest"), [["xunit.xml", { file: path.join(work, "gtest.xml") }]]);

// GoogleTest: messages longer than the 4 KB a result keeps of one, beside a short one.
run([gtestLong, `--gtest_output=xml:${path.join(work, "gtest-long.xml")}`], work);
writeZip(zipPath("gtest-long"), [["xunit.xml", { file: path.join(work, "gtest-long.xml") }]]);

// pytest: an assertion whose message spans lines.
writeFileSync(
  path.join(work, "test_route.py"),
  `def test_route():
    routes = {"10.0.0.0/8": None}
    assert routes["10.0.0.0/8"] is not None, "no route to 10.0.0.0/8\\n  via: 10.0.0.2\\n  table: main"
`,
);
run(["pytest-3", "-q", "-p", "no:cacheprovider", `--junitxml=${path.join(work, "pytest.xml")}`, "test_route.py"], work);
writeZip(zipPath("pytest"), [["xunit.xml", { file: path.join(work, "pytest.xml") }]]);

// pytest: a message longer than the 4 KB a result keeps, whose log holds an error record on its
// first page, below what a window shows of it at first. The record's text is put together at run
// time, so that the test's source, which pytest writes into the log first, holds no error record.
writeFileSync(
  path.join(work, "test_sessions.py"),
  `def test_sessions():
    severity = 3
    lines = [f"R1 neighbor 10.0.0.{i} session {i} up" for i in range(1, 40)]
    lines.append(f"R1 %BGP-{severity}-NOTIFICATION: sent to neighbor 10.0.0.40 4/0 (hold time expired)")
    lines += [f"R1 neighbor 10.0.{i // 250}.{i % 250} session {i} down" for i in range(41, 160)]
    assert False, "\\n".join(lines)
`,
);
run(["pytest-3", "-q", "-p", "no:cacheprovider", `--junitxml=${path.join(work, "pytest-long.xml")}`, "test_sessions.py"], work);
writeZip(zipPath("pytest-long"), [["xunit.xml", { file: path.join(work, "pytest-long.xml") }]]);

// The native demo as it is, and one whose reasons span lines (one a whole traceback) and whose
// sibling sections carry types longer than the type column.
const ROUTE_REASON = "Route check failed:\n  expected: 10.0.0.0/8 via 10.0.0.2\n  found: no route";
const TRACEBACK = ["Traceback (most recent call last):", ...Array.from({ length: 30 }, (_, i) => `  File "/scripts/routing/ospf_check.py", line ${100 + i}, in step_${i}\n    step_${i + 1}()`), "TimeoutError: GigabitEthernet0/1 did not come back up within 30 s"].join("\n");
writeDemo(zipPath("demo"));
const types = { test_ospf_adjacency: "cleanupsection", test_ospf_auth: "posttaskplugin", test_jumbo_mtu: "postprocessor", test_counters_clear: "commonCleanup" };
writeDemo(zipPath("native"), {
  edit: (node) => {
    if (node.name === "test_running_config") node.result.reason = ROUTE_REASON;
    if (node.name === "test_interface_flap") node.result.reason = TRACEBACK;
    if (node.name in types) node.type = types[node.name];
  },
});

// The native demo with a failed pre-processor whose log file is blanks only and a failed
// post-processor without one, their reasons marked as cut (a processor's record keeps its keys).
writeDemo(zipPath("native-cut"), {
  edit: (node) => {
    if (node.name === "check_devices") {
      Object.assign(node, { result: { value: "failed", reason: "R2 did not answer on its console" }, result_reason_cut: true, logs: { file: "   " } });
    }
    if (node.name === "bgp_basic") {
      const { starttime, stoptime } = node.processors.pre[0];
      node.processors.post = [
        { name: "collect_logs", type: "PostProcessor", id: "collect_logs", starttime, stoptime, runtime: 0.2, result: { value: "failed", reason: "R1 refused the log upload" }, result_reason_cut: true },
      ];
    }
  },
});

// The legacy XML report (no producer exists here) with its common setup and cleanup around the
// test cases.
const legacy = `<?xml version="1.0" encoding="UTF-8"?>
<results xmlns="urn:korvex:dorvik:results"><testsuite>
  <initinfo><name>nightly-l2</name><jobid>job-20240301-004242</jobid></initinfo>
  <starttime>2024-03-01 10:00:00</starttime><stoptime>2024-03-01 10:20:00</stoptime><runtime>00:20:00</runtime>
  <summary><pass>3</pass><fail>1</fail><skip>0</skip><total>4</total></summary>
  <jobexecution><testscript>
    <initinfo><taskid>Task-1</taskid><script><name>l2.py</name><path>/tests</path></script><logfile>TaskLog.Task-1</logfile></initinfo>
    <summary><pass>3</pass><fail>1</fail><skip>0</skip></summary>
    <commonSetup><name>common_setup</name><result>PASSED</result><logfile begin="0" size="10">TaskLog.Task-1</logfile><xref/></commonSetup>
    <testcase><initinfo><name>vlan_ok</name><logfile begin="10" size="10">TaskLog.Task-1</logfile><xref/></initinfo><result>passed</result></testcase>
    <testcase><initinfo><name>vlan_broken</name><logfile begin="20" size="10">TaskLog.Task-1</logfile><xref/></initinfo><result>failed</result></testcase>
    <commonCleanup><name>common_cleanup</name><result>passed</result><logfile begin="30" size="10">TaskLog.Task-1</logfile><xref/></commonCleanup>
  </testscript></jobexecution>
</testsuite></results>
`;
writeZip(zipPath("legacy"), [
  ["ResultsDetails.xml", { text: legacy }],
  ["TaskLog.Task-1", { text: "setup ok.\nvlan ok.\nvlan FAIL\ncleanup.\n" }],
]);

// Robot Framework 6 output. A keyword after a failing one is written "NOT RUN", as is one in a
// branch not taken; Robot Framework is not installed here and its outputs at hand hold only the
// branch kind, which is no section of ours. So a copy of the branch's NOT RUN keyword, as Robot
// Framework wrote it, goes where a keyword after a failure sits: after the failing "Should Be
// Equal" of "Delete Unknown VLAN", before its teardown.
const rf6 = readFileSync(path.join(repo, "tests", "fixtures", "robot", "rf6-dir.xml"), "utf8");
const notRunKeyword = /<kw name="Fail" library="BuiltIn">\n<arg>no root<\/arg>[\s\S]*?<\/kw>\n/.exec(rf6)?.[0];
const teardown = rf6.indexOf('<kw name="Log" library="BuiltIn" type="TEARDOWN">', rf6.indexOf('name="Delete Unknown VLAN"'));
if (!notRunKeyword || !notRunKeyword.includes('status="NOT RUN"') || teardown < 0) throw new Error("rf6-dir.xml no longer has the keyword or the test this walk uses");
const robotOutput = rf6.slice(0, teardown) + notRunKeyword + rf6.slice(teardown);
writeZip(zipPath("robot"), [["output.xml", { text: robotOutput }]]);

await browserWalk({ ...tools, archive: zipPath("native"), work, name: "reading", timeout: 90000 }, async ({ base, page, check }) => {
  const shot = screenshots(page, "reading");
  const { api, ridOf } = await standaloneApi(page, base);
  check(["gtest", "gtest-long", "pytest", "pytest-long", "demo", "native", "native-cut", "legacy", "robot"].every((n) => ridOf[n]), `every archive is listed (${Object.keys(ridOf).join(", ")})`);
  const sectionsOf = async (rid) => (await api(`/results/${rid}`)).scripts.flatMap((s) => s.sections);
  const find = async (rid, pred) => (await sectionsOf(rid)).find(pred);
  const openSection = async (rid, sid) => {
    await page.goto(`${base}/results/${rid}/sections/${encodeURIComponent(sid)}`);
    await page.locator("#log").waitFor();
  };

  // 1. A failure message keeps its lines and its leading spaces, on the section page (its lead
  //    line and its fields) and in the Failures list.
  const gtestFailure = await find(ridOf.gtest, (s) => s.section_name === "FailsWithOutput");
  const gtestReason = String(gtestFailure?.result_reason ?? "");
  check(/\n {2}\S/.test(gtestReason), `GoogleTest writes its values indented on lines of their own: ${JSON.stringify(gtestReason)}`);
  const pytestFailure = await find(ridOf.pytest, (s) => s.result === "failed" || String(s.result).toLowerCase().startsWith("fail"));
  const nativeRoute = await find(ridOf.native, (s) => s.section_name === "test_running_config");
  for (const [what, rid, s] of [
    ["GoogleTest", ridOf.gtest, gtestFailure],
    ["pytest", ridOf.pytest, pytestFailure],
    ["native", ridOf.native, nativeRoute],
  ]) {
    const written = String(s?.result_reason ?? "").replace(/\s+$/, "");
    check(written.includes("\n"), `${what}: the reason spans lines`);
    await openSection(rid, s?.id);
    const lead = page.locator("p.lead-reason .reason-text");
    check((await lead.innerText()) === written, `${what}: the section page's reason reads as written:\n${await lead.innerText()}`);
    await openSectionFields(page);
    const field = page.locator("table.kv tr", { has: page.locator("th", { hasText: /^Reason$/ }) }).locator(".reason-text");
    check((await field.innerText()) === written, `${what}: the Reason field reads as written`);
    check((await page.locator(".reason-note").count()) === 0, `${what}: a reason kept whole says nothing of a cut`);
    await shot(`01-${what.toLowerCase()}-reason`);
    await page.goto(`${base}/results/${rid}?view=failures`);
    const item = page.locator("ol.failures li.failure", { has: page.getByRole("link", { name: s?.section_name, exact: true }) }).locator(".reason-text");
    check((await item.innerText()) === written.split("\n").slice(0, 4).join("\n"), `${what}: the Failures list keeps the reason's lines`);
    check((await page.locator(".reason-note").count()) === 0, `${what}: nor does the Failures list`);
  }
  check((await page.locator("ol.failures .reason-text").first().evaluate((e) => getComputedStyle(e).whiteSpace)) === "pre-wrap", "reasons wrap but keep their spaces");

  // A traceback for a reason: four lines in the Failures list, the rest a click away; its
  // section page shows it whole.
  await page.goto(`${base}/results/${ridOf.native}?view=failures`);
  const flap = page.locator("ol.failures li.failure", { has: page.getByRole("link", { name: "test_interface_flap", exact: true }) });
  const flapText = flap.locator(".reason-text");
  const lines = TRACEBACK.split("\n");
  check((await flapText.innerText()) === lines.slice(0, 4).join("\n"), "a traceback shows its first four lines in the list");
  const more = flap.getByRole("button", { name: `Show ${lines.length - 4} more lines` });
  check((await more.count()) === 1, "and offers the rest");
  const folded = (await flap.boundingBox()).height;
  const routeRow = (await page.locator("ol.failures li.failure", { has: page.getByRole("link", { name: "test_running_config", exact: true }) }).boundingBox()).height;
  check(folded < routeRow * 2, `the folded traceback takes about a short reason's room (${folded} px against ${routeRow} px)`);
  await shot("02-native-failures");
  await more.click();
  check((await flapText.innerText()) === TRACEBACK, "unfolded, the whole traceback shows");
  check(page.url().endsWith("?view=failures"), "unfolding stays on the list");
  await flap.getByRole("button", { name: "Show less" }).click();
  check((await flapText.innerText()) === lines.slice(0, 4).join("\n"), "and folds again");
  const flapSection = await find(ridOf.native, (s) => s.section_name === "test_interface_flap");
  await openSection(ridOf.native, flapSection?.id);
  const leadLines = (await page.locator("p.lead-reason .reason-text").innerText()).split("\n").length;
  check(leadLines === 12 && (await page.locator("p.lead-reason").getByRole("button", { name: /^Show \d+ more lines$/ }).count()) === 1, `the section page shows twelve lines of it and offers the rest (${leadLines})`);

  // 2. A message cut to the 4 KB a result keeps says so where it ends, and where the whole text
  //    is; one kept whole says nothing of the kind. GoogleTest wrote them: 302 lines of neighbour
  //    states; a line of box-drawing characters, cut while short in characters, so that its
  //    folded head ends where it was cut; and a short one.
  const long = Object.fromEntries((await sectionsOf(ridOf["gtest-long"])).map((s) => [s.section_name, s]));
  const { AllEstablished: states, BannerMatches: banner, Counted: counted } = long;
  check(states?.result_reason_cut === true && banner?.result_reason_cut === true && counted && !("result_reason_cut" in counted), "the reader marks the two cut reasons");
  const NOTE = /^The message is cut here: the result keeps its first 4 KB\. The whole text is in (this|the) test's log\b/;
  // The note of the reason block `block` as shown, or null when none shows: its text, whether it
  // sits below the message's text, and whether it is set apart from it in colour.
  const noteOf = (block) =>
    block.evaluate((el) => {
      const note = el.querySelector(".reason-note");
      if (!note || !note.getClientRects().length) return null;
      const text = el.querySelector(".reason-text");
      return {
        text: note.innerText,
        below: note.getBoundingClientRect().top >= text.getBoundingClientRect().bottom - 1,
        apart: getComputedStyle(note).color !== getComputedStyle(text).color,
      };
    });
  const noted = (n) => Boolean(n && NOTE.test(n.text) && n.below && n.apart);
  const UNFOLD = /^Show (\d+ more lines?|all of it)$/;
  const statesText = String(states?.result_reason ?? "").replace(/\s+$/, "");
  const sectionUrl = (s, query = "") => `${base}/results/${ridOf["gtest-long"]}/sections/${encodeURIComponent(s?.id)}${query}`;
  for (const height of [600, 1080]) {
    await page.setViewportSize({ width: 1280, height });
    // A later page of the log, so that the way to its start has somewhere to go.
    await page.goto(sectionUrl(states, "?offset=200"));
    await page.locator("#log pre.log").waitFor();
    const lead = page.locator("p.lead-reason");
    check((await noteOf(lead)) === null, `${height} px: the folded message shows no note: it goes on below its head`);
    await lead.getByRole("button", { name: UNFOLD }).click();
    const note = await noteOf(lead);
    check(noted(note), `${height} px: unfolded, a note below its end says it is cut and where the whole is (${JSON.stringify(note)})`);
    check((await lead.locator(".reason-text").innerText()) === statesText, `${height} px: the message itself reads as written`);
    if (height === 1080) {
      await openSectionFields(page);
      const field = page.locator("table.kv tr", { has: page.locator("th", { hasText: /^Reason$/ }) });
      await field.getByRole("button", { name: UNFOLD }).click();
      check(noted(await noteOf(field.locator(".reason-block"))), "so does the Reason field unfolded");
      await shot("02-cut-message");
    }
    await lead.getByRole("button", { name: "Show the log's start" }).click();
    await page.waitForFunction(() => /^lines 1–/.test(document.querySelector("#log .pager-info")?.textContent.trim() ?? ""));
    // In view: the panel's heading below the top bar, which stays on top, and the log's first line.
    const start = await page.evaluate(() => {
      const first = document.querySelector("#log pre.log .ln");
      const at = first.getBoundingClientRect();
      const heading = document.querySelector("#log h2").getBoundingClientRect();
      const bar = document.querySelector(".topbar").getBoundingClientRect();
      return { text: first.lastChild.textContent.replace(/\n$/, ""), inView: heading.top >= bar.bottom && at.bottom <= window.innerHeight };
    });
    check(start.text === statesText.split("\n")[0] && start.inView, `${height} px: the way to the log's start shows the message's beginning, in view (${JSON.stringify(start)})`);
    if (height === 1080) await shot("02-cut-message-log-start");
  }
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.goto(sectionUrl(banner));
  const bannerLead = page.locator("p.lead-reason");
  await bannerLead.waitFor();
  const bannerNote = await noteOf(bannerLead);
  check(noted(bannerNote) && (await bannerLead.getByRole("button", { name: UNFOLD }).count()) === 0, `a message whose head is all that is kept has the note at its head's end (${JSON.stringify(bannerNote)})`);
  await shot("02-cut-banner");
  await page.goto(sectionUrl(counted));
  await page.locator("p.lead-reason").waitFor();
  check((await page.locator(".reason-note").count()) === 0, "a short message has no note");
  // The Failures list: the note says where the whole text is, its row being the way there.
  await page.goto(`${base}/results/${ridOf["gtest-long"]}?view=failures`);
  const failureRow = (s) => page.locator("ol.failures li.failure", { has: page.getByRole("link", { name: s?.section_name, exact: true }) });
  for (const s of [states, banner]) {
    const block = failureRow(s).locator(".reason-block");
    check((await noteOf(block)) === null, `${s?.section_name}: folded in the Failures list, no note`);
    await block.getByRole("button", { name: UNFOLD }).click();
    const note = await noteOf(block);
    check(noted(note) && / the test's log\.$/.test(note.text) && (await block.locator(".reason-note button, .reason-note a").count()) === 0, `${s?.section_name}: unfolded, the note says the whole text is in the test's log (${JSON.stringify(note)})`);
  }
  check((await failureRow(counted).locator(".reason-note").count()) === 0, "the short message has none");
  await shot("02-cut-failures");

  // The way to the log's start taken before the page that holds the first error has come (its
  // question held back until then): the log shows its start and stays there, its text not
  // scrolled to the error record further down that page.
  const sessions = await find(ridOf["pytest-long"], (s) => s.section_name === "test_sessions");
  check(sessions?.result_reason_cut === true, "pytest's long message is marked cut");
  let release;
  const held = new Promise((resolve) => {
    release = resolve;
  });
  const holdFirstError = async (route) => {
    await held;
    await route.continue();
  };
  await page.route("**/first_error", holdFirstError);
  const asked = page.waitForRequest((req) => req.url().endsWith("/first_error"));
  await page.goto(`${base}/results/${ridOf["pytest-long"]}/sections/${encodeURIComponent(sessions?.id)}`);
  await asked;
  const sessionsLead = page.locator("p.lead-reason");
  await sessionsLead.getByRole("button", { name: UNFOLD }).click();
  await sessionsLead.getByRole("button", { name: "Show the log's start" }).click();
  await page.waitForFunction(() => /^lines 1–/.test(document.querySelector("#log .pager-info")?.textContent.trim() ?? ""));
  const answered = page.waitForResponse((res) => res.url().endsWith("/first_error"));
  release();
  await answered;
  await page.unroute("**/first_error", holdFirstError);
  // Two frames: time for anything the answer would set off.
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  const early = await page.evaluate(() => {
    const pre = document.querySelector("#log pre.log");
    const error = pre.querySelector(".ln-error");
    const heading = document.querySelector("#log h2").getBoundingClientRect();
    const bar = document.querySelector(".topbar").getBoundingClientRect();
    return {
      offset: new URL(location.href).searchParams.get("offset"),
      pager: document.querySelector("#log .pager-info").textContent.trim(),
      scrollTop: pre.scrollTop,
      errorBelow: Boolean(error) && error.offsetTop > pre.clientHeight,
      inView: heading.top >= bar.bottom && pre.querySelector(".ln").getBoundingClientRect().bottom <= window.innerHeight,
    };
  });
  check(early.errorBelow, `the log's first page holds an error record below what its box shows at first (${JSON.stringify(early)})`);
  check(early.offset === "0" && /^lines 1–/.test(early.pager) && early.scrollTop === 0 && early.inView, `taken early, the way to the log's start shows the start, in view, not the first error (${JSON.stringify(early)})`);
  await shot("02-cut-early-log-start", { dark: false });

  // A cut message of a section without a log, its log file blanks only or none: the note says
  // it is cut and nothing more, with no way to a log, on the section page and in the Failures list.
  const JUST_CUT = "The message is cut here: the result keeps its first 4 KB.";
  const unlogged = await sectionsOf(ridOf["native-cut"]);
  const processors = ["check_devices", "collect_logs"].map((name) => unlogged.find((s) => s.section_name === name));
  check(processors.every((s) => s?.result_reason_cut === true) && processors[0]?.log_file === "   " && !processors[1]?.log_file, `the processors keep their cut marks, one log file of blanks only (${JSON.stringify(processors.map((s) => s?.log_file))})`);
  for (const s of processors) {
    await openSection(ridOf["native-cut"], s?.id);
    await page.locator("#log p.no-log").waitFor();
    const lead = page.locator("p.lead-reason");
    const note = await noteOf(lead);
    const ways = await page.locator(".reason-note button, .reason-note a").count();
    check(note?.text === JUST_CUT && ways === 0, `${s?.section_name}: the section page's note only says the message is cut (${JSON.stringify(note)}, ${ways} buttons)`);
    if (s === processors[0]) await shot("02-cut-blank-log-file");
  }
  await page.goto(`${base}/results/${ridOf["native-cut"]}?view=failures`);
  await page.locator("ol.failures").waitFor();
  for (const s of processors) {
    const note = await noteOf(failureRow(s).locator(".reason-block"));
    check(note?.text === JUST_CUT, `${s?.section_name}: the Failures list's note only says the message is cut (${JSON.stringify(note)})`);
  }
  await shot("02-cut-failures-no-log");
  for (const name of ["legacy", "robot"]) {
    await page.goto(`${base}/results/${ridOf[name]}?view=failures`);
    await page.locator("ol.failures, p.empty").first().waitFor();
    check((await page.locator(".reason-note").count()) === 0, `${name}: no reason says it is cut`);
  }

  // The result page's sibling rows with every folded row opened, so every group is measured:
  // {groups, skewed}, each group its rows' names with their x and type, `skewed` the groups whose
  // names do not start in one column.
  const siblingColumns = async () => {
    await page.evaluate(() => {
      for (const d of document.querySelectorAll("ul.tree details")) d.open = true;
    });
    const groups = await page.locator("ul.tree").evaluateAll((trees) =>
      trees.map((ul) =>
        [...ul.children]
          .map((li) => li.querySelector(":scope > span.node > a, :scope > details > summary > span.node > a"))
          .filter((a) => a && a.getClientRects().length)
          .map((a) => ({ x: a.getBoundingClientRect().x, name: a.textContent, type: a.parentElement.querySelector(".stype").textContent })),
      ),
    );
    return { groups, skewed: groups.filter((g) => g.some((r) => Math.abs(r.x - g[0].x) >= 0.5)) };
  };

  // 3. Siblings' names in the tree line up, whatever their type's length; a type cut short keeps
  //    its whole text in a tooltip.
  for (const name of ["demo", "native", "legacy"]) {
    await page.goto(`${base}/results/${ridOf[name]}`);
    await page.locator("ul.tree").first().waitFor();
    const { groups, skewed } = await siblingColumns();
    const sizes = groups.map((g) => g.length).filter((n) => n > 1);
    check(sizes.length > 0 && skewed.length === 0, `${name}: siblings' names start in one column in ${sizes.length} groups${skewed.length ? `: ${JSON.stringify(skewed)}` : ""}`);
    const types = await page.locator("span.node .stype").evaluateAll((spans) => spans.map((s) => [s.textContent, s.title]));
    check(types.every(([t, title]) => t === "–" || title === t), `${name}: every type's tooltip holds it whole`);
    await shot(`03-tree-${name}`);
  }

  // 4. Robot Framework's "NOT RUN" reads in the page's own words, with what was written.
  const notRun = (await sectionsOf(ridOf.robot)).filter((s) => s.result === "NOT RUN");
  check(notRun.length > 0, `the Robot Framework output has keywords that did not run (${notRun.length})`);
  const robotSection = notRun[0];
  await openSection(ridOf.robot, robotSection?.id);
  const head = page.locator("h1 .badge");
  check((await head.innerText()) === "NEVER RUN" && (await head.getAttribute("title")) === "Written “NOT RUN”", `a keyword not run reads NEVER RUN, written NOT RUN: ${await head.innerText()} (${await head.getAttribute("title")})`);
  await page.goto(`${base}/results/${ridOf.robot}?at=${encodeURIComponent(robotSection?.id)}`);
  const row = page.locator(`li[data-sid="${robotSection?.id}"] .badge`).first();
  await row.waitFor();
  check((await row.innerText()) === "NEVER RUN" && (await row.getAttribute("title")) === "Written “NOT RUN”", "and so in the tree");
  check((await page.locator(".badge", { hasText: /^NOT RUN$/ }).count()) === 0, "no badge reads NOT RUN");
  const { skewed: robotSkew } = await siblingColumns();
  check(robotSkew.length === 0, `Robot Framework: a NEVER RUN badge keeps its row's name in line (${JSON.stringify(robotSkew)})`);
  await shot("04-robot-not-run");

  // 5. A mark beside the log names its line: the line's own text, after its number where the
  //    lines are numbered; apart, so a line that begins with digits does not read as another.
  //    The demo's test_running_config opens on its last page, where its FAILED line is.
  const marked = await find(ridOf.demo, (s) => s.section_name === "test_running_config");
  const marks = (on = page) =>
    on.evaluate(() => {
      const lines = [...document.querySelectorAll("#log pre.log .ln.ln-error")];
      const titles = [...document.querySelectorAll("#log .gutter-mark")].map((m) => m.title);
      return lines.map((line, i) => ({ title: titles[i], no: line.querySelector(".ln-no")?.textContent ?? null, own: line.lastChild.textContent.replace(/\n$/, "") }));
    });
  for (const mode of ["lines", "bytes"]) {
    await page.goto(`${base}/results/${ridOf.demo}/sections/${encodeURIComponent(marked?.id)}${mode === "bytes" ? "?mode=bytes" : ""}`);
    await page.locator("#log .gutter-mark").first().waitFor();
    const shown = await marks();
    const want = ({ no, own }) => (mode === "lines" ? `line ${Number(no).toLocaleString("en-US")}: ${own}` : own).slice(0, 200);
    const wrong = shown.filter((m) => m.title !== want(m) || (mode === "lines") !== (m.no !== null));
    check(shown.some((m) => /is => FAILED/.test(m.own)) && wrong.length === 0, `${mode}: each of ${shown.length} marks is titled with its line${mode === "lines" ? " after its number" : ""}${wrong.length ? `: ${JSON.stringify(wrong)}` : ""}`);
  }

  // 6. Without Intl.Segmenter (Firefox before 125) the results list, a result's tree and a
  //    failing section, with its reason, its log and its marks, show as they do elsewhere. A page
  //    of its own, so that the segmenter stays gone for it alone.
  const bare = await page.context().newPage();
  bare.setDefaultTimeout(90000);
  await bare.addInitScript(() => {
    delete Intl.Segmenter;
  });
  const bareWatch = watchErrors(bare);
  // A page that stops at its imports shows nothing: its error ends the wait, not the deadline.
  const stopped = new Promise((resolve) => bare.on("pageerror", (err) => resolve(String(err))));
  const shows = async (url, selector) => {
    await bare.goto(url);
    const error = await Promise.race([bare.locator(selector).first().waitFor().then(() => ""), stopped]);
    if (error) throw new Error(`without Intl.Segmenter, ${url} shows nothing: ${error}`);
  };
  await shows(`${base}/results`, "table.results-list tbody tr");
  check((await bare.evaluate(() => typeof Intl.Segmenter)) === "undefined", "no segmenter: Intl.Segmenter is gone before the page's scripts run");
  const listed = await bare.locator("table.results-list tbody tr").count();
  check(listed === Object.keys(ridOf).length, `no segmenter: the results list shows every archive (${listed})`);
  const markedRow = `li[data-sid="${marked?.id}"]`;
  await shows(`${base}/results/${ridOf.demo}?at=${encodeURIComponent(marked?.id)}`, markedRow);
  const rowName = await bare.locator(`${markedRow} span.node > a`).first().innerText();
  check(rowName === "test_running_config", `no segmenter: the result's tree shows the section it is opened at (${rowName})`);
  await shows(`${base}/results/${ridOf.demo}/sections/${encodeURIComponent(marked?.id)}`, "#log .gutter-mark");
  const reason = await bare.locator("p.lead-reason .reason-text").innerText();
  check(reason === String(marked?.result_reason ?? "").replace(/\s+$/, ""), `no segmenter: the section's reason reads as written: ${JSON.stringify(reason)}`);
  const shown = await marks(bare);
  const wrong = shown.filter(({ title, no, own }) => title !== `line ${Number(no).toLocaleString("en-US")}: ${own}`.slice(0, 200));
  check(shown.length > 0 && wrong.length === 0, `no segmenter: the log shows with ${shown.length} marks titled with their lines${wrong.length ? `: ${JSON.stringify(wrong)}` : ""}`);
  await screenshots(bare, "reading")("06-no-segmenter-section", { dark: false });
  check(bareWatch.errors.length === 0, `no segmenter: no page or console errors${bareWatch.errors.length ? `:\n  ${bareWatch.errors.join("\n  ")}` : ""}`);
  await bare.close();
});
