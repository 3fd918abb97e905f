// A result whose job is empty because nothing was read: the archive holds no results file, or
// holds one that no reader could read. Its zero counts are no pass, so pages say this instead of
// counting. Plain functions, no DOM: node tests them.

// The statement for a job meta (a result's `meta`, or an entry of the results list), or null
// when a results file was read. The fallback reader alone writes the format "raw"; the archive
// adds `results_file` (null when none was found) and `results_file_error` to its meta.
export function nothingReadText(meta) {
  if (!meta || typeof meta !== "object" || meta.result_format !== "raw") return null;
  if (!meta.results_file) return "No results file was found in this archive.";
  const reason = typeof meta.results_file_error === "string" ? meta.results_file_error.trim() : "";
  if (!reason) return `The results file ${meta.results_file} could not be read.`;
  return `The results file ${meta.results_file} could not be read: ${reason}${/[.!?]$/.test(reason) ? "" : "."}`;
}
