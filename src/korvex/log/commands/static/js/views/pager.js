// Previous/next controls for any paged list or log.
import { h } from "./dom.js";

// {offset, limit, count, unit, onGo(offset), label} renders first/previous/info/next/last.
// A page whose edges moved (a byte page kept to whole lines) passes its real `range` [from, to)
// and the offsets of its `next` and `last` pages.
export function pager({ offset, limit, count, unit, onGo, label, range, next, last }) {
  const lastStart = last ?? (count > 0 ? Math.floor((count - 1) / limit) * limit : 0);
  const [from, to] = range || [offset, Math.min(offset + limit, count)];
  const nextStart = next ?? offset + limit;
  let info = `${unit} ${(from + 1).toLocaleString()}–${to.toLocaleString()} of ${count.toLocaleString()}`;
  if (count === 0) info = `no ${unit}`;
  else if (from >= count) info = `past the end (${count.toLocaleString()} ${unit})`;
  const btn = (text, target, disabled, title) =>
    h("button", { type: "button", class: "btn", disabled, title, onclick: () => onGo(target) }, text);
  return h(
    "nav",
    { class: "pager", "aria-label": label || "Pages" },
    btn("« Start", 0, offset <= 0, "Jump to the start"),
    btn("‹ Previous", Math.max(0, offset - limit), offset <= 0, "Previous page"),
    h("span", { class: "pager-info" }, info),
    btn("Next ›", nextStart, to >= count || nextStart >= count, "Next page"),
    btn("Last page »", lastStart, offset >= lastStart || to >= count, "Jump to the last page"),
  );
}
