// Where a failing section's log opens: at its first error line, which the server finds in the
// whole log (the browser only ever holds a page). Plain functions, no DOM: node tests them.

// The offset of the page to open for the server's answer `found` ({line, offset}), in `mode`
// with pages of `limit`: the line page that holds the line, or the byte page that starts with
// it. null when no line is marked: the log opens at its start.
export function firstErrorPage(found, mode, limit) {
  const at = (v) => Number.isSafeInteger(v) && v >= 0;
  if (mode === "lines" && at(found?.line) && limit > 0) return Math.floor(found.line / limit) * limit;
  if (mode === "bytes" && at(found?.offset)) return found.offset;
  return null;
}
