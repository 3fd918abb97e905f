// Human forms of run times and dates; the raw value always stays reachable in a tooltip.

const pad = (n) => String(n).padStart(2, "0");

// A run time as the readers write it, in seconds: a number, a numeric text ("7.5"), a clock
// "H:MM:SS" with or without a fraction ("0:00:00.090000"), with days before it as Python prints
// a timedelta ("1 day, 1:00:00", "-1 day, 23:59:59" for one second less than nothing). Null for
// anything else: a number is never read off the front of a text ("1:02:05" is no 1 s).
const NUMBER = /^[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?$/;
const CLOCK = /^(?:([+-]?\d+) days?, )?(\d+):([0-5]\d):([0-5]\d(?:\.\d+)?)$/;

export function seconds(value) {
  if (typeof value === "number") return Number.isFinite(value) ? value : null;
  const t = String(value ?? "").trim();
  if (NUMBER.test(t)) return Number(t);
  const m = CLOCK.exec(t);
  if (!m) return null;
  const [, days, hh, mm, ss] = m;
  return Number(days ?? 0) * 86400 + Number(hh) * 3600 + Number(mm) * 60 + Number(ss);
}

// A run time → "850ms", "1.6s", "12s", "2m 05s", "1h 02m 03s", "2d 14h"; a negative one (a clock
// set back during the run) the same with a minus. Null for what is no run time.
export function duration(value) {
  const s = seconds(value);
  if (s === null) return null;
  if (s < 0) return `-${duration(-s)}`;
  if (s < 1) return s === 0 ? "0s" : `${Math.round(s * 1000)}ms`;
  if (s < 10) return `${s.toFixed(1).replace(/\.0$/, "")}s`;
  // Rounded before choosing the form: 59.6 s reads "1m 00s", never "60s".
  const total = Math.round(s);
  if (total < 60) return `${total}s`;
  const d = Math.floor(total / 86400);
  const hh = Math.floor((total % 86400) / 3600);
  const mm = Math.floor((total % 3600) / 60);
  const ss = total % 60;
  if (d > 0) return `${d}d ${hh}h`;
  if (hh > 0) return `${hh}h ${pad(mm)}m ${pad(ss)}s`;
  return `${mm}m ${pad(ss)}s`;
}

// The tooltip of a run time: the value as written, with its seconds when it is written otherwise.
export function durationTitle(value) {
  const s = seconds(value);
  if (s === null) return null;
  if (typeof value === "number" || NUMBER.test(String(value).trim())) return `${value} seconds`;
  return `${value} (${Number(s.toFixed(6))} seconds)`;
}

// "2026-12-14 06:20:00", "2026-12-14T06:20:00.123+01:00" → the wall-clock parts as written.
// The time zone is left as the producer wrote it: the run's own clock is what people compare.
export function parseStamp(value) {
  const m = /^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2}):(\d{2})/.exec(String(value ?? ""));
  if (!m) return null;
  const [y, mo, d, hh, mi, ss] = m.slice(1).map(Number);
  return { y, mo, d, hh, mi, ss, day: `${m[1]}-${m[2]}-${m[3]}` };
}

const DAYS = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];
const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

// "Mon 14 Dec 2026" for a parsed stamp.
function dayName(p, withYear) {
  const wd = DAYS[new Date(Date.UTC(p.y, p.mo - 1, p.d)).getUTCDay()];
  return `${wd} ${p.d} ${MONTHS[p.mo - 1]}${withYear ? ` ${p.y}` : ""}`;
}

// A stamp for people: the time alone within a one-day run, the day too when the run spans days
// (or always when `full`). Texts that are no stamp come back unchanged.
export function when(value, { spansDays = false, full = false } = {}) {
  const p = parseStamp(value);
  if (!p) return value === null || value === undefined ? null : String(value);
  const time = `${pad(p.hh)}:${pad(p.mi)}:${pad(p.ss)}`;
  if (full) return `${dayName(p, true)}, ${time}`;
  return spansDays ? `${dayName(p, false)}, ${time}` : time;
}

// True when the two stamps fall on different calendar days.
export function spansDays(start, stop) {
  const a = parseStamp(start);
  const b = parseStamp(stop);
  return Boolean(a && b && a.day !== b.day);
}
