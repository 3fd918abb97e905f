// What the live page keeps of a running job's records: which record is newer, which section
// still runs, which task is the current one. Pure functions, no DOM.

export const hasStopped = (rec) => rec.stop_time !== undefined && rec.stop_time !== null;
export const isLive = (rec) => rec.result === "running" || !hasStopped(rec);

// Whether `rec` may replace `known` (the record of the same section shown so far): a record
// without a stop time never replaces one with, since a tree built before the stop arrived is
// older than the stop record.
export function supersedes(known, rec) {
  return !(known && hasStopped(known) && !hasStopped(rec));
}

// The task whose log "Follow task log" shows: the newest running task, else the newest task.
export function currentTask(records) {
  const tasks = [...records].filter((r) => r && r.section_type === "task" && r.log_file);
  const newest = (list) => list.reduce((a, b) => (a && Number(a.id) > Number(b.id) ? a : b), null);
  return newest(tasks.filter(isLive)) || newest(tasks);
}

// The run's files a person may follow: the reporter's socket is how the viewer talks to the
// job, not a file to read.
export function followableFiles(listing) {
  return (Array.isArray(listing) ? listing : []).filter((e) => e && e.item_path !== "reporter.sock");
}
