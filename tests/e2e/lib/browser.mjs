// Shared pieces of the browser walks: skip rules, the viewer process, Chromium, checks.
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, rmSync } from "node:fs";
import path from "node:path";
import { stopViewer, viewerUrl } from "./live_job.mjs";
import { korvex, repo, skip, viewerEnv } from "./setup.mjs";

export { stopViewer };

export const artifacts = path.join(repo, "test-artifacts", "webapp");

// Exits 77 when the korvex binary, its `logs view` command, Chromium or playwright-core is missing.
export async function prerequisites() {
  if (!existsSync(korvex)) skip(`${korvex} is not built`);
  const help = spawnSync(korvex, ["logs", "view", "--help"], { encoding: "utf8", timeout: 20000 });
  if (help.status !== 0) skip("korvex has no `logs view` command yet");
  const browserPath = ["/usr/bin/chromium", "/usr/lib/chromium/chromium"].find(existsSync);
  if (!browserPath) skip("Chromium is not installed");
  let chromium;
  try {
    ({ chromium } = await import("playwright-core"));
  } catch {
    skip("playwright-core is not installed (npm install)");
  }
  mkdirSync(artifacts, { recursive: true });
  return { korvex, browserPath, chromium };
}

// Starts the viewer on `archive` and resolves its URL. HOME and the configuration point into the
// scratch directory, so no archive of the user's own is listed next to it; `env` adds variables.
export function startViewer(korvex, archive, work, { env: extra = {} } = {}) {
  const child = spawn(korvex, ["logs", "view", archive, "--no-browser", "--host", "127.0.0.1", "--port", "0"], {
    cwd: work,
    env: viewerEnv(work, extra),
    stdio: ["ignore", "pipe", "pipe"],
  });
  return { child, ...viewerUrl(child) };
}

// `shot(name)` saves the page as `<prefix>-<name>.png`, then, unless `{dark: false}`, as the dark
// theme shows it, `<prefix>-<name>-dark.png` (the page is left light).
export function screenshots(page, prefix) {
  return async (name, { dark = true } = {}) => {
    await page.screenshot({ path: path.join(artifacts, `${prefix}-${name}.png`), fullPage: true });
    if (!dark) return;
    await page.emulateMedia({ colorScheme: "dark" });
    await page.screenshot({ path: path.join(artifacts, `${prefix}-${name}-dark.png`), fullPage: true });
    await page.emulateMedia({ colorScheme: "light" });
  };
}

// `api(route)`: the viewer's JSON answer to `/private/v1/standalone<route>`; `ridOf`: the result
// id of each listed archive by its file name without ".zip".
export async function standaloneApi(page, base) {
  const api = async (route) => (await page.request.get(`${base}/private/v1/standalone${route}`)).json();
  const listed = (await api("/results?limit=50")).results;
  const ridOf = Object.fromEntries(listed.map((e) => [path.basename(String(e.archive_location), ".zip"), e.result_id]));
  return { api, ridOf };
}

export function launch(chromium, browserPath, profileDir) {
  return chromium.launchPersistentContext(profileDir, {
    executablePath: browserPath,
    headless: true,
    acceptDownloads: true,
    viewport: { width: 1280, height: 900 },
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// Counts failed checks; each check prints one line.
export function checker() {
  const state = { failures: 0 };
  state.check = (cond, what) => {
    if (cond) console.log(`ok   ${what}`);
    else {
      state.failures += 1;
      console.log(`FAIL ${what}`);
    }
  };
  return state;
}

// Waits until a section page has what it loads after it shows: its log (a page, the line
// saying it has none, or an error) and its commands. Until then the page grows as they come, and
// a click aimed below them may land on something else.
export function sectionSettled(page) {
  return page.waitForFunction(() => {
    const log = document.querySelector("#log");
    const commands = document.querySelector(".commands");
    return Boolean(log?.querySelector("pre.log, p.empty, .message.error")) && !(commands && commands.closest("body") && commands.querySelector(".loading"));
  });
}

// Unfolds a settled section page's fields and waits until they show.
export async function openSectionFields(page) {
  await sectionSettled(page);
  await page.locator("details.fields > summary").click();
  await page.locator("details.fields[open]").waitFor();
}

// Console errors, page errors and HTTP failures, except while a step asks for missing things.
export function watchErrors(page) {
  const errors = [];
  const watch = { errors, expectingHttpErrors: false };
  page.on("console", (msg) => {
    if (msg.type() !== "error") return;
    if (watch.expectingHttpErrors && msg.text().startsWith("Failed to load resource")) return;
    errors.push(msg.text());
  });
  page.on("pageerror", (err) => errors.push(String(err)));
  page.on("response", (res) => {
    if (res.status() >= 400 && !watch.expectingHttpErrors) errors.push(`HTTP ${res.status()} for ${res.url()}`);
  });
  return watch;
}

// One browser walk on `archive`: the viewer, a Chromium page with its error watch, then `walk`
// ({base, page, watch, check}, base without its trailing slash). Anything thrown fails the
// walk with the viewer's output and a screenshot `<name>-failure.png`; console and page errors
// not expected by the walk fail it too. Exits with the walk's result.
export async function browserWalk({ korvex, browserPath, chromium, archive, work, name, timeout = 60000 }, walk) {
  const checks = checker();
  const { check } = checks;
  const viewer = startViewer(korvex, archive, work);
  let context;
  let page;
  try {
    const base = (await viewer.url).replace(/\/$/, "");
    console.log(`viewer at ${base}`);
    context = await launch(chromium, browserPath, path.join(work, "profile"));
    page = context.pages()[0] || (await context.newPage());
    page.setDefaultTimeout(timeout);
    const watch = watchErrors(page);
    await walk({ base, page, watch, check });
    check(watch.errors.length === 0, `no console errors${watch.errors.length ? `:\n  ${watch.errors.join("\n  ")}` : ""}`);
  } catch (err) {
    check(false, `the walk ran to its end: ${err && err.stack ? err.stack : err}`);
    console.log(`viewer output:\n${viewer.output()}`);
    if (page) await page.screenshot({ path: path.join(artifacts, `${name}-failure.png`), fullPage: true }).catch(() => {});
  } finally {
    if (context) await context.close().catch(() => {});
    await stopViewer(viewer.child);
    rmSync(work, { recursive: true, force: true });
  }
  process.exit(checks.failures ? 1 : 0);
}
