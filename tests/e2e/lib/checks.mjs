// The verdict of a script-style end-to-end test: named checks printed as they pass or fail, an
// uncaught error counted as one failure, and the exit status at the end.
export function checks() {
  const tally = {
    passed: 0,
    failures: 0,
    check(name, ok, detail = "") {
      if (ok) {
        tally.passed += 1;
        console.log(`ok: ${name}`);
      } else {
        tally.failures += 1;
        console.log(`FAIL: ${name}${detail ? `: ${detail}` : ""}`);
      }
    },
    // An error that ended the walk early.
    crashed(error) {
      tally.failures += 1;
      console.log(`FAIL: ${error.stack || error}`);
    },
    finish() {
      console.log(`${tally.passed} passed, ${tally.failures} failed`);
      process.exit(tally.failures ? 1 : 0);
    },
  };
  return tally;
}
