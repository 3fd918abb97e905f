// Every reader gets back what a clean-up of the temporary directory removes. One viewer serves an
// archive of each result format (xUnit from GoogleTest with a failing test, the native demo,
// Robot Framework, the legacy XML report, device-clean). For each archive, the files of its
// extraction directory and of the viewer's own directory for it (xUnit's output log) are deleted
// one at a time; after each, the result and every section's log, line page, first error, commands
// and command logs answer as before (status and body). Last, xUnit's output log is deleted
// together with xunit.xml: the result stays an xUnit one and every answer is as before.
//
//   node tests/e2e/cleaned_up_every_reader.mjs BUILD/bin
//
// Exits 77 when korvex or the GoogleTest producer is not built.
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, rmSync } from "node:fs";
import path from "node:path";
import { checks } from "./lib/checks.mjs";
import { writeDemo } from "./lib/demo.mjs";
import { writeDeviceCleanArchive } from "./lib/device_clean.mjs";
import { gtestProducer, writeGtestArchive, writeLegacyArchive, writeRobotArchive } from "./lib/format_archives.mjs";
import { stopViewer, viewerUrl } from "./lib/live_job.mjs";
import { archiveRoot, korvex, skip, viewerEnv } from "./lib/setup.mjs";

if (!existsSync(korvex)) skip(`${korvex} is not built`);
gtestProducer();

// Each archive by name, with the results file that tells its extraction directory.
const ARCHIVES = {
  gtest: { results: "xunit.xml", write: (target, work) => writeGtestArchive(target, work) },
  native: { results: "results.json", write: (target) => writeDemo(target) },
  robot: { results: "output.xml", write: (target) => writeRobotArchive(target) },
  legacy: { results: "ResultsDetails.xml", write: (target) => writeLegacyArchive(target) },
  "device-clean": { results: "CleanResultsDetails.yaml", write: (target) => writeDeviceCleanArchive(target) },
};

const started = Date.now();
const tally = checks();
const { check } = tally;
const { work, zipPath } = archiveRoot("korvex-cleaned-up-e2e");
const tmp = path.join(work, "tmp");
mkdirSync(tmp);
let child;

// The member names of a zip file.
function members(zip) {
  const list = spawnSync("python3", ["-c", "import json, sys, zipfile; print(json.dumps(zipfile.ZipFile(sys.argv[1]).namelist()))", zip], { encoding: "utf8" });
  if (list.status !== 0) throw new Error(`listing ${zip} failed: ${list.stderr}`);
  return new Set(JSON.parse(list.stdout));
}

// The regular files below `dir`, by their names relative to it.
function filesBelow(dir, prefix = "") {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const name = prefix + entry.name;
    if (entry.isDirectory()) return filesBelow(path.join(dir, entry.name), `${name}/`);
    return entry.isFile() ? [name] : [];
  });
}

const shorten = (text) => (text.length > 160 ? `${text.slice(0, 160)}...` : text);

try {
  for (const [name, { write }] of Object.entries(ARCHIVES)) write(zipPath(name), work);
  // Listed before the viewer starts: a listing runs Python synchronously, and many of them while
  // a kept-alive connection waits would outlast the viewer's idle timeout on a busy machine,
  // which then closes the connection under the next request.
  const membersOf = Object.fromEntries(Object.keys(ARCHIVES).map((name) => [name, members(zipPath(name))]));
  child = spawn(korvex, ["logs", "view", "--no-browser", "--host", "127.0.0.1", "--port", "0"], {
    cwd: work,
    env: viewerEnv(work, { TMPDIR: tmp }),
    stdio: ["ignore", "pipe", "pipe"],
  });
  const viewer = viewerUrl(child);
  const api = `${await viewer.url}private/v1/standalone`;

  const ask = async (route) => {
    const answer = await fetch(api + route, { signal: AbortSignal.timeout(60000) });
    return `${answer.status} ${await answer.text()}`;
  };
  const json = (answer) => (answer.startsWith("200 ") ? JSON.parse(answer.slice(4)) : null);

  // Everything one result answers, by request: the result, and each section's log, line page,
  // first error, commands and every command's log. One viewer answers throughout, so command
  // ids compare as they are.
  async function answers(rid) {
    const got = new Map();
    const base = `/results/${rid}`;
    got.set("result", await ask(base));
    const sections = (json(got.get("result"))?.scripts || []).flatMap((script) => script.sections || []);
    for (const { id } of sections) {
      const section = `${base}/sections/${encodeURIComponent(id)}`;
      for (const route of ["log", "logline", "first_error", "commands"]) got.set(`section ${id} ${route}`, await ask(`${section}/${route}`));
      for (const { execute_id } of json(got.get(`section ${id} commands`)) || []) {
        got.set(`section ${id} command ${execute_id} log`, await ask(`${section}/commands/${encodeURIComponent(execute_id)}/log`));
      }
    }
    return got;
  }
  const differences = (before, after) =>
    [...new Set([...before.keys(), ...after.keys()])]
      .filter((key) => before.get(key) !== after.get(key))
      .map((key) => `\n    ${key}: ${shorten(String(before.get(key)))}\n      now ${shorten(String(after.get(key)))}`);

  const listed = JSON.parse((await ask("/results?limit=50")).slice(4)).results;
  const ridOf = Object.fromEntries(listed.map((row) => [path.basename(String(row.archive_location), ".zip"), row.result_id]));
  check("every archive is listed", Object.keys(ARCHIVES).every((name) => ridOf[name]), JSON.stringify(ridOf));

  const before = {};
  for (const name of Object.keys(ARCHIVES)) {
    before[name] = await answers(ridOf[name]);
    const sections = [...before[name].keys()].filter((key) => key.endsWith(" log") && key.startsWith("section ") && !key.includes(" command "));
    const logged = sections.filter((key) => before[name].get(key).startsWith("200 "));
    check(`${name}: the result answers, ${logged.length} of its ${sections.length} sections with a log`, before[name].get("result").startsWith("200 ") && logged.length > 0);
  }

  // Which directory is whose, by what it holds: an extraction directory holds an archive's
  // results file and only its members; the viewer's own directory, the xUnit output log.
  const dirs = readdirSync(tmp).filter((entry) => entry.startsWith(`korvex.logviewer.${child.pid}.`));
  const dirsOf = Object.fromEntries(Object.keys(ARCHIVES).map((name) => [name, []]));
  for (const dir of dirs) {
    const files = filesBelow(path.join(tmp, dir));
    const owner = Object.entries(ARCHIVES).find(
      ([name, { results }]) => files.includes(results) && files.every((file) => membersOf[name].has(file)),
    );
    if (owner) dirsOf[owner[0]].push(path.join(tmp, dir));
    // The own directory first: its output log is deleted while xunit.xml is still there.
    else if (files.includes("xunit-output.log")) dirsOf.gtest.unshift(path.join(tmp, dir));
    else check(`directory ${dir} belongs to an archive`, false, files.join(", "));
  }
  check(
    "an extraction directory per archive, and xUnit's own directory",
    Object.entries(dirsOf).every(([name, list]) => list.length === (name === "gtest" ? 2 : 1)),
    JSON.stringify(dirsOf),
  );

  // Each file deleted in turn, everything asked again after each.
  for (const [name, list] of Object.entries(dirsOf)) {
    for (const dir of list) {
      for (const file of filesBelow(dir)) {
        rmSync(path.join(dir, file));
        const diff = differences(before[name], await answers(ridOf[name]));
        check(`${name}: ${file} deleted, every answer as before`, diff.length === 0, `${diff.length} differ:${diff.slice(0, 5).join("")}`);
      }
    }
  }

  // The output log and the results file it is written from, both gone: the log is written again
  // from xunit.xml extracted again, never a result without results. Nothing read xunit.xml since
  // it was deleted above: its file page brings it back first.
  await ask(`/results/${ridOf.gtest}/files/xunit.xml?raw=true`);
  let deleted = 0;
  for (const dir of dirsOf.gtest) {
    for (const file of ["xunit-output.log", "xunit.xml"].filter((f) => existsSync(path.join(dir, f)))) {
      rmSync(path.join(dir, file));
      deleted += 1;
    }
  }
  check("xunit-output.log and xunit.xml were there again", deleted === 2, `${deleted} of them deleted`);
  const after = await answers(ridOf.gtest);
  const format = json(after.get("result"))?.meta?.result_format;
  check("gtest: xunit-output.log and xunit.xml deleted together, the result is still xUnit's", format === "xunit", `result_format ${format}: ${shorten(after.get("result"))}`);
  const diff = differences(before.gtest, after);
  check("gtest: xunit-output.log and xunit.xml deleted together, every answer as before", diff.length === 0, `${diff.length} differ:${diff.slice(0, 5).join("")}`);
} catch (error) {
  tally.crashed(error);
} finally {
  if (child) await stopViewer(child);
  rmSync(work, { recursive: true, force: true });
}
console.log(`ran for ${((Date.now() - started) / 1000).toFixed(1)} s`);
tally.finish();
