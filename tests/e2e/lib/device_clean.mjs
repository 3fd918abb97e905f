// A device-clean results archive for the browser walks. The device-clean tool belongs to the
// framework and is not at hand, so CleanResultsDetails.yaml is written here in its shape: one
// task cleaning three devices, dut2 failing two of its three steps, every range exact in the
// task log TaskLog.clean.
import { spawnSync } from "node:child_process";

const make = String.raw`
import sys, zipfile
unlogged = sys.argv[2]
log = []
def piece(text):
    begin = sum(len(l) for l in log)
    log.append(text)
    return "{name: TaskLog.clean, begin: %d, size: %d, begin_lines: 1, size_lines: 1}" % (begin, len(text))
def step(i, name, device, result):
    logfile = "" if "%s/%s" % (device, name) == unlogged else "            logfile: %s\n" % piece(
        "%s %s: %s\n" % (device, name, "FAILED: device did not answer" if result == "failed" else "done"))
    return ("          s%d:\n            name: %s\n            starttime: 2024-03-01 10:16:0%d\n            stoptime: 2024-03-01 10:16:0%d\n"
            "            runtime: 1\n            result: %s\n%s") % (i, name, i, i + 1, result, logfile)
def device(name, results):
    head = piece("%s: cleaning starts\n" % name)
    steps = "".join(step(i, s, name, r) for i, (s, r) in enumerate(zip(["erase", "reload", "verify"], results)))
    failed = "failed" in results
    return ("      %s:\n        starttime: 2024-03-01 10:16:00\n        stoptime: 2024-03-01 10:17:05\n        runtime: 0:01:05\n"
            "        result: %s\n        logfile: %s\n        steps:\n%s") % (name, "failed" if failed else "passed", head, steps)
devices = device("dut1", ["passed"] * 3) + device("dut2", ["passed", "failed", "failed"]) + device("dut3", ["passed"] * 3)
doc = """initinfo:
  resultid: "8123"
  submitter: alice
  cli: clean --all
  host: cleaner01
  testbed_name: lab7
starttime: 2024-03-01 10:15:30
stoptime: 2024-03-01 10:20:00
runtime: 0:04:30
summary: {pass: 2, fail: 1, total: 3}
tasks:
  clean:
    starttime: 2024-03-01 10:15:31
    stoptime: 2024-03-01 10:19:00
    runtime: 209
    result: failed
    logfile: %s
    summary: {pass: 2, fail: 1}
    devices:
%s""" % (piece("clean: 3 devices\n"), devices)
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("CleanResultsDetails.yaml", doc)
    z.writestr("TaskLog.clean", "".join(log))
`;

// Writes the archive `target`; `unlogged` ("dut3/verify") names a step written without a log file.
export function writeDeviceCleanArchive(target, { unlogged = "" } = {}) {
  const made = spawnSync("python3", ["-c", make, target, unlogged], { encoding: "utf8" });
  if (made.status !== 0) throw new Error(`writing ${target} failed: ${made.stderr}`);
}
