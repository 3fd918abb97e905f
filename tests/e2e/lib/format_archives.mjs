// Archives of the result formats that have no builder of their own, as the end-to-end walks use
// them: xUnit from GoogleTest (the producer's run: a failure with output, a skip), the legacy XML
// report (written here, no producer exists) and Robot Framework's output as it wrote it.
import { existsSync } from "node:fs";
import { spawnSync } from "node:child_process";
import path from "node:path";
import { binDir, repo, skip, writeZip } from "./setup.mjs";

// The GoogleTest producer built beside korvex; exits 77 when it is not built.
export function gtestProducer() {
  const gtest = path.join(binDir, "xunit-producer-gtest");
  if (!existsSync(gtest)) skip(`${gtest} is not built`);
  return gtest;
}

// Writes the archive `target` holding the producer's report as xunit.xml; its run leaves
// gtest.xml in `work`.
export function writeGtestArchive(target, work) {
  const report = path.join(work, "gtest.xml");
  spawnSync(gtestProducer(), [`--gtest_output=xml:${report}`], { cwd: work, encoding: "utf8" });
  if (!existsSync(report)) throw new Error(`the GoogleTest producer wrote no ${report}`);
  writeZip(target, [["xunit.xml", { file: report }]]);
}

// The legacy XML report: its counts are named "errored", its sections' results written in
// capitals or not, one section without a log file; every range exact in TaskLog.Task-1.
const LEGACY = `<?xml version="1.0" encoding="UTF-8"?>
<results xmlns="urn:korvex:dorvik:results"><testsuite>
  <initinfo><name>nightly-l2</name><jobid>job-20240301-004242</jobid><submitter>ana</submitter></initinfo>
  <starttime>2024-03-01 10:00:00</starttime><stoptime>2024-03-01 10:20:00</stoptime><runtime>00:20:00</runtime>
  <summary><pass>4</pass><fail>1</fail><errored>1</errored><skip>0</skip><total>6</total><success_rate>66.7</success_rate></summary>
  <jobexecution><testscript>
    <initinfo><taskid>Task-1</taskid><script><name>l2.py</name><path>/tests</path></script><logfile>TaskLog.Task-1</logfile></initinfo>
    <summary><pass>4</pass><fail>1</fail><errored>1</errored><skip>0</skip></summary>
    <testcase><initinfo><name>vlan_ok</name><logfile begin="0" size="16">TaskLog.Task-1</logfile><xref/></initinfo><result>PASSED</result></testcase>
    <testcase><initinfo><name>vlan_broken</name><logfile begin="16" size="21">TaskLog.Task-1</logfile><xref/></initinfo><result>failed</result></testcase>
    <testcase><initinfo><name>vlan_crashed</name><logfile begin="37" size="23">TaskLog.Task-1</logfile><xref/></initinfo><result>errored</result></testcase>
    <testcase><initinfo><name>vlan_unlogged</name><logfile/><xref/></initinfo><result>passed</result></testcase>
  </testscript></jobexecution>
</testsuite></results>
`;

export function writeLegacyArchive(target) {
  writeZip(target, [
    ["ResultsDetails.xml", { text: LEGACY }],
    ["TaskLog.Task-1", { text: "vlan_ok: passed\nvlan_broken: FAILED x\nvlan_crashed: ERROR boom\n" }],
  ]);
}

export function writeRobotArchive(target) {
  writeZip(target, [["output.xml", { file: path.join(repo, "tests", "fixtures", "robot", "rf6-file.xml") }]]);
}
