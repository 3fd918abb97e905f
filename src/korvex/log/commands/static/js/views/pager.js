// Previous/next controls for any paged list or log.
import { h } from "./dom.js";

// {offset, limit, count, unit, onGo(offset)}; renders first/prev/info/next/last.
export function pager({ offset, limit, count, unit, onGo, label }) {
  const lastStart = count > 0 ? Math.floor((count - 1) / limit) * limit : 0;
  const end = Math.min(offset + limit, count);
  let info = `${unit} ${(offset + 1).toLocaleString()}–${end.toLocaleString()} of ${count.toLocaleString()}`;
  if (count === 0) info = `no ${unit}`;
  else if (offset >= count) info = `past the end (${count.toLocaleString()} ${unit})`;
  const btn = (text, target, disabled, title) =>
    h("button", { type: "button", class: "btn", disabled, title, onclick: () => onGo(target) }, text);
  return h(
    "nav",
    { class: "pager", "aria-label": label || "Pages" },
    btn("« Start", 0, offset <= 0, "Jump to the start"),
    btn("‹ Previous", Math.max(0, offset - limit), offset <= 0, "Previous page"),
    h("span", { class: "pager-info" }, info),
    btn("Next ›", offset + limit, offset + limit >= count, "Next page"),
    btn("End »", lastStart, offset >= lastStart, "Jump to the end"),
  );
}
