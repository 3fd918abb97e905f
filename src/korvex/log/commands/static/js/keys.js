// Single-key shortcuts of the page on screen (n, p, t, /): never while typing in a field.
let current = {};

export function setPageKeys(map) {
  current = map || {};
}

document.addEventListener("keydown", (e) => {
  if (e.defaultPrevented || e.ctrlKey || e.metaKey || e.altKey) return;
  const t = e.target;
  if (t && t.closest && t.closest("input, textarea, select, [contenteditable]")) return;
  const run = current[e.key];
  if (!run) return;
  e.preventDefault();
  run();
});
