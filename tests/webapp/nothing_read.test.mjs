// The statement a page shows in place of counts when a result read nothing, as a table over the
// job metas the API carries.
//
//   node --test tests/webapp/nothing_read.test.mjs
import assert from "node:assert/strict";
import { test } from "node:test";

import { nothingReadText } from "../../src/korvex/log/commands/static/js/nothing_read.js";

const SCHEMA_5 = "Robot Framework output schema 5 is not supported (schema 4 and older are)";

test("a result that read nothing says why; one that read its results file says nothing", () => {
  const cases = [
    [{ result_format: "raw", results_file: null, results_file_error: null }, "No results file was found in this archive."],
    [{ result_format: "raw", results_file: "output.xml", results_file_error: SCHEMA_5 }, `The results file output.xml could not be read: ${SCHEMA_5}.`],
    [{ result_format: "raw", results_file: "results.json", results_file_error: "Expecting value: line 1 column 2." }, "The results file results.json could not be read: Expecting value: line 1 column 2."],
    [{ result_format: "raw", results_file: "xunit.xml", results_file_error: "" }, "The results file xunit.xml could not be read."],
    // A stored raw result from before the archive told what it read.
    [{ result_format: "raw" }, "No results file was found in this archive."],
    [{ result_format: "robot", results_file: "output.xml", results_file_error: "x" }, null],
    [{ result_format: "yaml" }, null],
    [{}, null],
    [null, null],
  ];
  for (const [meta, want] of cases) assert.equal(nothingReadText(meta), want, JSON.stringify(meta));
});
