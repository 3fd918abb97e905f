// The demo archive (scripts/make-demo) changed for a walk: its report's sections edited, and
// members added beside its own.
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import path from "node:path";
import { repo } from "./setup.mjs";

// Calls `edit` on every node of the report that has a name (tasks, sections, steps, processors).
function eachNamed(value, edit) {
  if (Array.isArray(value)) {
    for (const v of value) eachNamed(v, edit);
  } else if (value && typeof value === "object") {
    if (typeof value.name === "string") edit(value);
    for (const v of Object.values(value)) eachNamed(v, edit);
  }
}

// Python's zipfile does the reading and writing (Node has no zip writer); the order comes on stdin
// as JSON, so thousands of added members fit.
const REWRITE = `import json, sys, zipfile
order = json.load(sys.stdin)
with zipfile.ZipFile(order["source"]) as z:
    members = {n: z.read(n) for n in z.namelist()}
if order.get("results") is None:
    sys.stdout.write(members["results.json"].decode())
    sys.exit(0)
members["results.json"] = order["results"].encode()
with zipfile.ZipFile(order["target"], "w") as z:
    for n, data in members.items(): z.writestr(n, data)
    for n, text in order["extra"]: z.writestr(n, text)`;

function python(order) {
  const run = spawnSync("python3", ["-c", REWRITE], { input: JSON.stringify(order), encoding: "utf8", maxBuffer: 64 * 1024 * 1024 });
  if (run.status !== 0) throw new Error(`rewriting the demo archive failed: ${run.stderr}`);
  return run.stdout;
}

// Writes the archive `target`: the demo with `edit(node)` applied to every named node of its
// results.json, and `extra` members ([name, text] each) added.
export function writeDemo(target, { edit = () => {}, extra = [] } = {}) {
  const scratch = mkdtempSync(path.join(path.dirname(target), ".demo-source."));
  try {
    const source = path.join(scratch, "demo.zip");
    const made = spawnSync("python3", [path.join(repo, "scripts", "make-demo"), source], { encoding: "utf8" });
    if (made.status !== 0) throw new Error(`make-demo failed: ${made.stderr}`);
    const doc = JSON.parse(python({ source }));
    eachNamed(doc, edit);
    python({ source, target, results: JSON.stringify(doc), extra });
  } finally {
    rmSync(scratch, { recursive: true, force: true });
  }
}
