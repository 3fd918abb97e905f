// Whether a section has a log to show, told from its record before anything is asked: readers
// leave `log_file` empty for a section that wrote none (an xUnit suite, a passed test without
// output, a step without a log), and asking for it only earns an error. Plain functions, no DOM:
// node tests them.

const filled = (v) => v !== null && v !== undefined && String(v).trim() !== "";

// Whether a section's record names a log file; one of blanks only names none.
export const namesLog = (section) => filled(section?.log_file);

// The quiet line a section without a log shows, or null when it has one. A Robot Framework
// section's log is its messages, whatever its record says; `format` is the result's
// `result_format`, undefined when the result could not be read (then the log is asked for).
export function noLogText(section, format) {
  if (format === undefined || format === "robot" || namesLog(section)) return null;
  if (format === "xunit" && section?.section_type === "testcase") return "No output was captured for this test.";
  return "This section has no log.";
}

// The archive member a `log_file` names ("./logs//a.log" is "logs/a.log"), or null where the name
// cannot be checked against the archive: an absolute path (the viewer's own files
// live outside the archive) or one that climbs out of it.
export function archiveMember(logFile) {
  if (!filled(logFile)) return null;
  const name = String(logFile);
  if (name.startsWith("/")) return null;
  const parts = name.split("/").filter((p) => p !== "" && p !== ".");
  if (!parts.length || parts.includes("..")) return null;
  return parts.join("/");
}

// Whether a log that could not be had names a file the archive lacks. `holds(member)` asks the
// archive about that one member: true, false, or null when it cannot be told. False where that
// cannot be told or the name cannot be checked (then the log's own error stands).
export async function missingFromArchive(logFile, holds) {
  const member = archiveMember(logFile);
  if (member === null) return false;
  return (await holds(member)) === false;
}

// What a page names the xUnit reader's own file of captured texts by: it lives in the viewer's
// temporary directory, apart from the archive and gone at exit, so its path helps no one.
export const CAPTURED_OUTPUT = "captured output";

// The section record as a page shows it: an absolute log file of an xUnit result is the reader's
// own (a suite's "log" property names a member of the archive) and reads CAPTURED_OUTPUT. The
// record itself is left as it is: the log routes read that file.
export function recordAsShown(section, format) {
  if (format !== "xunit" || !filled(section?.log_file) || !String(section.log_file).startsWith("/")) return section;
  return { ...section, log_file: CAPTURED_OUTPUT };
}
