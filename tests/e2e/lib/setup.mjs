// What every end-to-end script starts from: the skip exit, where the checkout and the built
// programs are, and the environment the viewer runs in.
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

// The exit status ctest counts as skipped.
export const SKIP = 77;
export const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");
// The built programs: the script's first argument, else the checkout's own build tree.
export const binDir = path.resolve(process.argv[2] || path.join(repo, "build", "bin"));
export const korvex = path.join(binDir, "korvex");

export function skip(why) {
  console.log(`SKIP: ${why}`);
  process.exit(SKIP);
}

// The viewer's environment: HOME and its configuration file inside `home`, so that nothing of
// the user's own (archives, settings) is seen, and no display or browser to open; `extra` adds
// variables.
export function viewerEnv(home, extra = {}) {
  const env = { ...process.env, HOME: home, KORVEX_CONFIG: path.join(home, "korvex.yaml"), ...extra };
  delete env.DISPLAY;
  delete env.BROWSER;
  return env;
}

// Writes the zip archive `target` holding `members`, each [name, {file: path}] (that file's bytes)
// or [name, {text}], as a job's archiving would (Python's zipfile: Node has no zip writer).
export function writeZip(target, members) {
  const zip = `import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for name, member in json.loads(sys.argv[2]):
        z.write(member["file"], name) if "file" in member else z.writestr(name, member["text"])`;
  const made = spawnSync("python3", ["-c", zip, target, JSON.stringify(members)], { encoding: "utf8" });
  if (made.status !== 0) throw new Error(`writing ${target} failed: ${made.stderr}`);
}

// A scratch directory `work` for one walk, with the user's archive root inside it (the viewer's
// HOME is `work`), so that every archive written there is listed by one viewer; `zipPath(name)` is
// where the archive `name` goes.
export function archiveRoot(prefix) {
  const work = mkdtempSync(path.join(tmpdir(), `${prefix}.`));
  const roots = path.join(work, ".korvex", "archive");
  mkdirSync(roots, { recursive: true });
  return { work, roots, zipPath: (name) => path.join(roots, `${name}.zip`) };
}
