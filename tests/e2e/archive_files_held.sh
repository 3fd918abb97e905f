#!/usr/bin/env bash
# The archive's files are opened only through the extraction directory the viewer made and holds,
# on any machine. On the native demo, each run answers every page as a plain run does, says
# nothing of a removed directory, and Ctrl-C leaves no directory of its own behind:
#   - without /proc (a chroot, a build root, a sandbox): a tmpfs mounted on /proc in a mount
#     namespace of its own;
#   - with TMPDIR relative to the working directory ("tmp" beside it, or ".");
#   - with TMPDIR on a file system that keeps no Unix owner or mode (vfat, CIFS, NFS mapping
#     owners): bindfs showing every mode as others may read, then every file as nobody's;
#   - with the extraction directory swapped for a link to another directory while a request opens
#     a file (the open held by an LD_PRELOAD library): a file page, a download, an archived page
#     and a section log still answer with the archive's own files.
#   tests/e2e/archive_files_held.sh BIN_DIR   (exit 77: skipped, nothing of it can run here)
set -uo pipefail
bin="${1:?usage: archive_files_held.sh BIN_DIR}"
korvex="$bin/korvex"
hold_open="$bin/libhold-open.so"
root="$(cd "$(dirname "$0")/../.." && pwd)"
[ -x "$korvex" ] || { echo "skipped: $korvex is not built"; exit 77; }

source "$(dirname "$0")/lib/isolated_run.sh"
source "$(dirname "$0")/lib/mounts.sh"

demo="$work/demo.zip"
python3 "$root/scripts/make-demo" "$demo" >/dev/null || { echo "FAIL: make-demo"; exit 1; }
# A sanitized build must not refuse the library preloaded beside its runtime.
export ASAN_OPTIONS="verify_asan_link_order=0:${ASAN_OPTIONS:-}"

api="" url="" ran=0
start_viewer() {  # start_viewer NAME COMMAND...: console in $work/NAME.out
  local name="$1"
  shift
  "$@" >"$work/$name.out" 2>&1 &
  server_pid=$!
  url="$(viewer_url "$work/$name.out")"
  [ -n "$url" ] || { echo "FAIL: $name: the viewer did not start"; cat "$work/$name.out"; exit 1; }
  api="${url}private/v1/standalone"
  ran=$((ran + 1))
}
view() { echo "$korvex" logs view "$demo" --no-browser --host 127.0.0.1 --port 0; }
answers() { python3 "$root/tests/e2e/lib/answers.py" "$api" LOG0000001; }
stop_viewer() {  # stop_viewer NAME TMPDIR: Ctrl-C; it exits 0 and leaves no directory of its own
  local pid=$server_pid rc left
  kill -INT "$server_pid"; wait "$server_pid"; rc=$?; server_pid=""
  check "$1: Ctrl-C exits 0" $rc "status $rc; $(tail -n5 "$work/$1.out")"
  left="$(find "$2" -mindepth 1 -maxdepth 1 -name "korvex.logviewer.$pid.*")"
  [ -z "$left" ]; check "$1: no directory is left" $? "$left $(ls -A $left 2>/dev/null)"
}
same_answers() {  # same_answers NAME: the pages answer as in the plain run, nothing said of removals
  answers >"$work/$1.answers"
  diff "$work/plain.answers" "$work/$1.answers" >"$work/$1.diff"
  check "$1: the answers of a plain run" $? "$(cat "$work/$1.diff")"
  ! grep -q "removed\|Cannot find" "$work/$1.out"; check "$1: nothing removed, nothing missing" $? "$(cat "$work/$1.out")"
}

# The pages a held open is shown on: a file page, a download, an archived page, a section log
# (of a log file no other page has read).
set_pages() {
  pages=("$api/results/LOG0000001/files/env.txt?raw=true" "$api/results/LOG0000001/download/env.txt"
         "${url}results/LOG0000001/archive/reports/summary.html" "$api/results/LOG0000001/sections/13/log")
}

start_viewer plain $(view)
answers >"$work/plain.answers"
grep -q '^section [0-9]* log 200' "$work/plain.answers" && grep -q '^files 200' "$work/plain.answers"
check "plain: the pages answer" $? "$(cat "$work/plain.answers")"
set_pages
for i in "${!pages[@]}"; do curl -sS --max-time 30 "${pages[$i]}" >"$work/plain.page$i"; done
stop_viewer plain "$TMPDIR"

# Without /proc. A sanitized build reads /proc itself (its maps, to know its stacks).
if sanitized "$korvex"; then
  echo "skipped: a sanitized build needs /proc itself (the run without /proc)"
elif unshare -m --propagation private sh -c 'mount -t tmpfs none /proc' 2>/dev/null; then
  start_viewer no-proc unshare -m --propagation private sh -c 'mount -t tmpfs none /proc && exec "$@"' sh $(view)
  same_answers no-proc
  stop_viewer no-proc "$TMPDIR"
else
  echo "skipped: no mount namespace can be made here (the run without /proc)"
fi

# TMPDIR relative to the working directory: a folder beside it, and the working directory itself.
for relative in tmp .; do
  if [ "$relative" = . ]; then cwd="$TMPDIR"; else cwd="$(dirname "$TMPDIR")"; fi
  start_viewer "TMPDIR=$relative" env -C "$cwd" TMPDIR="$relative" $(view)
  same_answers "TMPDIR=$relative"
  stop_viewer "TMPDIR=$relative" "$TMPDIR"
done

# TMPDIR on a file system that keeps no owner or mode.
for shown in "--perms=a+rX" "--force-user=nobody --force-group=nogroup"; do
  name="bindfs ${shown%% *}"
  real="$work/real" mnt="$work/mnt"
  # shellcheck disable=SC2086  # the options are words
  bindfs_at "$real" "$mnt" $shown || break
  start_viewer "$name" env TMPDIR="$mnt" $(view)
  same_answers "$name"
  stop_viewer "$name" "$mnt"
  [ -z "$(ls -A "$real")" ]; check "$name: nothing is left on the file system below" $? "$(ls -A "$real")"
  unmount_all
done

# The extraction directory swapped for a link while a request opens a file.
if [ -f "$hold_open" ]; then
  hold="$work/hold"
  mkdir -p "$hold" "$work/elsewhere"
  # Another directory with the same names, every file saying where it is.
  (cd "$work/elsewhere" && unzip -q "$demo" && find . -type f -exec sh -c 'echo "PLANTED $1" >"$1"' sh {} \;)
  start_viewer held env LD_PRELOAD="$hold_open" HOLD_OPEN_DIR="$hold" \
    HOLD_OPEN_NAME="env.txt:summary.html:TaskLog.Task-2" $(view)
  answers >/dev/null  # extracted and parsed; the pages below have not opened their files yet
  set_pages
  dir="$(find "$TMPDIR" -mindepth 1 -maxdepth 1 -type d -name "korvex.logviewer.$server_pid.*")"
  for i in "${!pages[@]}"; do
    touch "$hold/armed"
    curl -sS --max-time 60 "${pages[$i]}" >"$work/held.page$i" &
    asked=$!
    for _ in $(seq 1 600); do [ -e "$hold/held" ] && break; sleep 0.05; done
    [ -e "$hold/held" ]; check "held: ${pages[$i]} opens its file" $?
    mv "$dir" "$dir.away" && ln -s "$work/elsewhere" "$dir"
    rm -f "$hold/held"; touch "$hold/go"
    wait "$asked"
    rm -f "$dir" && mv "$dir.away" "$dir"
    cmp -s "$work/plain.page$i" "$work/held.page$i"
    check "held: ${pages[$i]} answers with the archive's own file" $? "$(head -c 300 "$work/held.page$i")"
  done
  stop_viewer held "$TMPDIR"
else
  echo "skipped: $hold_open is not built"
fi

[ "$ran" -gt 1 ] || { echo "skipped: nothing of it can run here"; exit 77; }
[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
