// How much of a failure message to show at first. A message keeps its line breaks and
// indentation (compiler-style values, tracebacks); a long one is cut to its first lines and a
// bounded number of characters, so a list of failures does not grow by a traceback per entry.
// Plain functions, no DOM: node tests them.
import { cutText } from "./text_cut.js";

// Line ends as written on any system become "\n"; trailing blank lines say nothing.
export function reasonLines(value) {
  const written = value !== null && typeof value === "object" ? JSON.stringify(value) : String(value ?? "");
  return written
    .replace(/\r\n?/g, "\n")
    .replace(/\s+$/, "")
    .split("\n");
}

// {head, hidden}: the text shown first and how many lines are left out of it (0 when the whole
// message shows). `cut` says whether anything is left out, also a cut inside the last line.
export function reasonHead(value, { lines = 12, chars = 2000 } = {}) {
  const all = reasonLines(value);
  let head = all.slice(0, lines).join("\n");
  let cut = all.length > lines;
  if (head.length > chars) {
    head = cutText(head, chars).replace(/\s+$/, "");
    cut = true;
  }
  const shownLines = head.split("\n").length;
  return { head, hidden: all.length - shownLines, cut, total: all.length, text: all.join("\n") };
}

// Said where a message ends that the result keeps only the start of (the xUnit reader cuts a
// reason to its first 4 KB and marks the record `result_reason_cut`); the page adds where the
// whole text is.
export const CUT_NOTE = "The message is cut here: the result keeps its first 4 KB.";
