// Run times and dates as elements: the human form shown, the raw value in the tooltip.
import { h, text } from "./dom.js";
import { duration, durationTitle, when } from "../format.js";

export function runTime(value, cls) {
  const human = duration(value);
  if (human === null) return value === undefined ? undefined : h("span", { class: cls }, text(value));
  return h("span", { class: cls, title: durationTitle(value) }, human);
}

export function stamp(value, opts) {
  const shown = when(value, opts);
  if (shown === null || shown === "") return undefined;
  return h("time", { title: String(value), class: "stamp" }, shown);
}
