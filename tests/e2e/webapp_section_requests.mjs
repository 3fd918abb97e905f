// What a section page asks the server for, on an archive of 20,000 small files (a device capture
// run): opened by URL and by a click in the tree, it asks for the section's log first and never
// for the archive's whole file listing (megabytes at that size). A record whose log file the
// archive lacks still says so, after asking about that one file, with no log controls and no
// commands.
//
//   node tests/e2e/webapp_section_requests.mjs BUILD/bin
//
// Exits 77 when the korvex binary, Chromium or playwright-core is missing. Prints, for the
// record only, how long a section page opened by URL took and what its API answers weighed.
// Screenshots go to test-artifacts/webapp/section-requests-*.png.
import path from "node:path";
import { artifacts, browserWalk, prerequisites } from "./lib/browser.mjs";
import { writeDemo } from "./lib/demo.mjs";
import { archiveRoot } from "./lib/setup.mjs";

const MEMBERS = 20000;
const PRESENT = "test_bgp_neighbors";
const MISSING = "test_ospf_auth";
const MISSING_FILE = "TaskLog.Task-9";

const tools = await prerequisites();
const { work, roots } = archiveRoot("korvex-section-requests-e2e");
const archive = path.join(roots, "captures.zip");
// The demo with MEMBERS capture files beside its logs, and one test case pointing at a task log
// the archive does not hold.
writeDemo(archive, {
  edit: (node) => {
    if (node.name === MISSING) node.logs.file = MISSING_FILE;
  },
  extra: Array.from({ length: MEMBERS }, (_, i) => [`captures/dut${String(i % 200).padStart(3, "0")}/port-${String(i).padStart(5, "0")}/counters.txt`, "rx 0\ntx 0\n"]),
});

await browserWalk({ ...tools, archive, work, name: "section-requests", timeout: 120000 }, async ({ base, page, watch, check }) => {
  const API = "/private/v1/standalone";
  const get = async (route) => (await page.request.get(`${base}${API}${route}`)).json();
  const rid = (await get("/results?limit=5")).results[0].result_id;
  const sections = (await get(`/results/${rid}`)).scripts.flatMap((s) => s.sections);
  const sid = Object.fromEntries(sections.map((s) => [s.section_name, s.id]));
  check(Boolean(sid[PRESENT] && sid[MISSING]), `the run has ${PRESENT} and ${MISSING}`);

  // The API requests of the page (path and query, in the order made) and the bytes answered.
  let asked = [];
  let failed = [];
  let answered = 0;
  const route = (url) => new URL(url).pathname.slice(API.length) + new URL(url).search;
  page.on("request", (req) => {
    if (new URL(req.url()).pathname.startsWith(API)) asked.push(route(req.url()));
  });
  page.on("response", (res) => {
    if (!new URL(res.url()).pathname.startsWith(API)) return;
    answered += Number(res.headers()["content-length"] || 0);
    if (res.status() >= 400) failed.push(route(res.url()));
  });
  const settled = () =>
    page.waitForFunction(() => {
      const log = document.querySelector("#log");
      const commands = document.querySelector(".commands");
      return Boolean(log?.querySelector("pre.log, p.empty, .message.error")) && !(commands && commands.closest("body") && commands.querySelector(".loading"));
    });
  const listing = `/results/${rid}/files`;
  // A failing section's first question about its log is where its first error is.
  const isLog = (name) => (u) => new RegExp(`^/results/${rid}/sections/${sid[name]}/(log(line)?\\?|first_error$)`).test(u);
  const aboutFile = (u) => u.includes(encodeURIComponent(MISSING_FILE)) || u.includes(MISSING_FILE);

  // The archive is unpacked on first use: one page first, so the timed ones compare like with like.
  await page.goto(`${base}/results/${rid}/sections/${sid[PRESENT]}`);
  await settled();

  const open = {
    url: async (name) => {
      await page.goto(`${base}/results/${rid}/sections/${sid[name]}`);
    },
    click: async (name) => {
      await page.goto(`${base}/results/${rid}?at=${sid[name]}`);
      const link = page.locator("ul.tree").getByRole("link", { name, exact: true });
      await link.waitFor();
      asked = [];
      failed = [];
      await link.click();
    },
  };
  for (const way of ["url", "click"]) {
    for (const name of [PRESENT, MISSING]) {
      const where = `${name} opened by ${way}`;
      asked = [];
      failed = [];
      // The missing log's request and the question about its file are the page's two expected
      // failed requests.
      watch.expectingHttpErrors = name === MISSING;
      await open[way](name);
      await settled();
      await page.waitForLoadState("networkidle");
      watch.expectingHttpErrors = false;
      check(!asked.some((u) => u.split("?")[0] === listing), `${where}: the whole file listing is never asked for (${asked.join(", ")})`);
      const logAt = asked.findIndex(isLog(name));
      const later = asked.findIndex((u) => /\/(commands|files|filelines|download)(\/|$|\?)/.test(u.split("?")[0]));
      check(logAt !== -1 && (later === -1 || logAt < later), `${where}: the log is asked for first (${asked.join(", ")})`);
      const log = await page.locator("#log").innerText();
      const controls = await page.locator("select[aria-label='Page size'], input[aria-label='Find in this page'], a:has-text('Save log'), h2:has-text('Commands')").count();
      if (name === PRESENT) {
        check((await page.locator("#log pre.log").count()) === 1 && controls > 0, `${where}: the log is shown with its controls`);
        check(asked.some((u) => u.startsWith(`/results/${rid}/sections/${sid[name]}/commands`)), `${where}: the commands are looked for`);
      } else {
        const files = asked.filter(aboutFile);
        check(log.includes(`The log file “${MISSING_FILE}” is not in this archive. See its files.`), `${where}: the page says the log file is not in this archive: ${log}`);
        check(controls === 0, `${where}: no log controls and no Commands panel (${controls})`);
        check(files.length === 1 && asked.indexOf(files[0]) > logAt, `${where}: the archive is asked about that one file, after the log (${asked.join(", ")})`);
        check(failed.length === 2 && isLog(name)(failed[0]) && failed[1] === files[0], `${where}: the log and the question about its file are the only failed requests (${failed.join(", ")})`);
      }
      await page.screenshot({ path: path.join(artifacts, `section-requests-${way}-${name}.png`), fullPage: true });
    }
  }

  // For the record: a section page opened by URL, after the archive was unpacked.
  const times = [];
  let bytes = 0;
  for (let round = 0; round < 5; round += 1) {
    answered = 0;
    const began = performance.now();
    await page.goto(`${base}/results/${rid}/sections/${sid[PRESENT]}`);
    await settled();
    times.push(performance.now() - began);
    await page.waitForLoadState("networkidle");
    bytes = answered;
  }
  times.sort((a, b) => a - b);
  console.log(`info: a section page opened by URL on ${MEMBERS} files: median ${Math.round(times[2])} ms (${times.map(Math.round).join(", ")}), API answers ${bytes} bytes`);
});
