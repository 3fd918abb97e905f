#!/usr/bin/env bash
# Files lost from an extraction while the viewer serves come back: an outside clean-up that ages
# files in the temporary directory (systemd-tmpfiles, a user's find -delete), or an rm -rf that
# meets the viewer extracting again (its files go, the directory stays). On the native demo:
#   - four files deleted from the extracted directory (a file page, a section's task log, a page
#     of the archive in a folder, a download) are each answered again as before, and so is the
#     file list;
#   - the extraction directory removed again and again while 8 clients read the archive, entry by
#     entry as rm -rf does: once the removals end, every page answers as before.
# A file the archive does not hold still answers 404; Ctrl-C leaves nothing behind.
#   tests/e2e/extraction_files_lost.sh BIN_DIR   (exit 77: skipped, the binary is not built)
set -uo pipefail
bin="${1:?usage: extraction_files_lost.sh BIN_DIR}"
korvex="$bin/korvex"
root="$(cd "$(dirname "$0")/../.." && pwd)"
[ -x "$korvex" ] || { echo "skipped: $korvex is not built"; exit 77; }
source "$(dirname "$0")/lib/isolated_run.sh"

demo="$work/demo.zip"
python3 "$root/scripts/make-demo" "$demo" >/dev/null || { echo "FAIL: make-demo"; exit 1; }

"$korvex" logs view "$demo" --no-browser --host 127.0.0.1 --port 0 >"$work/view.out" 2>&1 &
server_pid=$!
url="$(viewer_url "$work/view.out")"
[ -n "$url" ] || { echo "FAIL: the viewer did not start: $(cat "$work/view.out")"; exit 1; }
api="${url}private/v1/standalone"
answers() { python3 "$root/tests/e2e/lib/answers.py" "$api" LOG0000001; }
# The pages of the files deleted below, each by its status and body.
pages=("$api/results/LOG0000001/files/env.txt?raw=true" "$api/results/LOG0000001/sections/13/log"
       "${url}results/LOG0000001/archive/reports/summary.html" "$api/results/LOG0000001/download/JobLog.PreJob"
       "$api/results/LOG0000001/files" "$api/results/LOG0000001/files/not-in-the-archive.txt?raw=true")
read_pages() {  # read_pages NAME: every page of `pages`, one line each
  for page in "${pages[@]}"; do
    printf '%s %s\n' "$(curl -sS -o "$work/body" -w '%{http_code}' --max-time 60 "$page")" "$(sha256sum <"$work/body")"
  done >"$work/$1.pages"
}
same() {  # same LABEL BEFORE AFTER
  diff "$2" "$3" >"$work/diff"; check "$1" $? "$(cat "$work/diff")"
}

answers >"$work/before.answers"
read_pages before
grep -q '^section [0-9]* log 200' "$work/before.answers" && grep -q '^files 200' "$work/before.answers"
check "the pages answer" $? "$(cat "$work/before.answers")"
grep -q '^404 ' <(tail -n1 "$work/before.pages"); check "a file the archive does not hold answers 404" $?
dir="$(find "$TMPDIR" -mindepth 1 -maxdepth 1 -type d -name "korvex.logviewer.$server_pid.*")"
[ -f "$dir/env.txt" ]; check "one extraction directory, extracted" $? "$dir"

# Four files deleted from the extraction.
rm -f "$dir/env.txt" "$dir/TaskLog.Task-1" "$dir/reports/summary.html" "$dir/JobLog.PreJob"
read_pages deleted
same "four files deleted: each is answered again, as before" "$work/before.pages" "$work/deleted.pages"
answers >"$work/deleted.answers"
same "four files deleted: every page as before" "$work/before.answers" "$work/deleted.answers"
for file in env.txt TaskLog.Task-1 reports/summary.html JobLog.PreJob; do
  cmp -s "$dir/$file" <(unzip -p "$demo" "$file"); check "$file is back in the extraction" $?
done

# The directory removed again and again while 8 clients read, as rm -rf removes a big one: its
# entries one by one, then the directory, which stays when the viewer wrote into it meanwhile.
# Its order is the directory's, any order: here the results file comes before the health file,
# which sends the next request to read the results again.
slow_rm() {
  { echo "$1/results.json"; echo "$1/health_results.json"
    find "$1" -mindepth 1 -depth ! -path "$1/results.json" ! -path "$1/health_results.json" 2>/dev/null; } |
    while read -r entry; do
      rm -rf "$entry" 2>/dev/null
      sleep 0.02
    done
  rmdir "$1" 2>/dev/null
}
readers=()
for _ in $(seq 1 8); do
  (while [ ! -e "$work/stop" ]; do answers >/dev/null 2>&1; done) &
  readers+=($!)
done
for _ in $(seq 1 5); do
  slow_rm "$dir"
  sleep 0.5
  # It may have moved: a directory made again where the old one still stood.
  dir="$(find "$TMPDIR" -mindepth 1 -maxdepth 1 -type d -name "korvex.logviewer.$server_pid.*" | head -n1)"
done
touch "$work/stop"
wait "${readers[@]}"
answers >"$work/removed.answers"
same "removed again and again under 8 readers: every page as before once it ends" "$work/before.answers" "$work/removed.answers"
read_pages removed
same "removed again and again: the deleted files' pages as before" "$work/before.pages" "$work/removed.pages"

stop_checked "" "$work/view.out" "$TMPDIR"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
