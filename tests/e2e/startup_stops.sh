#!/usr/bin/env bash
# Start-up of `korvex logs view`, before it serves:
# - a stop signal ends it whatever it waits on (here a configuration on a FIFO that nobody
#   writes): "Bye..." last (the live viewer says nothing), status 0, no URL, no core file, no
#   extraction directory; SIGINT too when inherited as ignored;
# - a failure to make what it serves (the directories of the stored archives, in a TMPDIR that
#   runs out of inodes) is told without a URL, and leaves none of those directories;
# - the viewer keeps its own name once it serves (`ps`, `pgrep`).
#   tests/e2e/startup_stops.sh BIN_DIR      (exit 77: skipped, the binary is not built)
set -uo pipefail
bin="${1:?usage: startup_stops.sh BIN_DIR}"
[ -x "$bin/korvex" ] || { echo "skipped: $bin/korvex is not built"; exit 77; }
korvex="$(cd "$bin" && pwd)/korvex"
root="$(cd "$(dirname "$0")/../.." && pwd)"

source "$(dirname "$0")/lib/isolated_run.sh"
python3 "$root/scripts/make-demo" "$work/demo.zip" >/dev/null || { echo "FAIL: make-demo"; exit 1; }
ulimit -c "$(ulimit -H -c)"
defaults="--default-signal=HUP,QUIT,INT,TERM"

# waits_on_fifo PID: whether the process PID, the viewer itself, waits for a writer of a FIFO,
# waited for up to 30 s.
waits_on_fifo() {
  local program
  program="$(readlink -f "$korvex")"
  for _ in $(seq 1 300); do
    [ "$(readlink "/proc/$1/exe" 2>/dev/null)" = "$program" ] && [ "$(cat "/proc/$1/wchan" 2>/dev/null)" = wait_for_partner ] &&
      return 0
    kill -0 "$1" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Each case: run | signal | env's signal options | what it says last ("" for nothing) | options.
cases=(
  "INT|INT|$defaults|Bye...|$work/demo.zip"
  "TERM|TERM|$defaults|Bye...|$work/demo.zip"
  "HUP|HUP|$defaults|Bye...|"
  "QUIT|QUIT|$defaults|Bye...|$work/demo.zip"
  "INT-ignored|INT|--default-signal=HUP,QUIT,TERM --ignore-signal=INT|Bye...|$work/demo.zip"
  "live|TERM|$defaults||--liveview $work"
)
for case in "${cases[@]}"; do
  IFS='|' read -r run signal options last arguments <<<"$case"
  mkdir -p "$work/$run"
  mkfifo "$work/$run.fifo"
  # shellcheck disable=SC2086  # the options and arguments are words
  (cd "$work/$run" && exec env $options KORVEX_CONFIG="$work/$run.fifo" TMPDIR="$work/$run" "$korvex" logs view \
    $arguments --no-browser --host 127.0.0.1 --port 0) >"$work/$run.out" 2>&1 &
  server_pid=$!
  waits_on_fifo "$server_pid"; check "$run: waits for its configuration" $? "$(cat "$work/$run.out")"
  kill -"$signal" "$server_pid"
  for _ in $(seq 1 300); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$server_pid" 2>/dev/null
  wait "$server_pid"; rc=$?
  server_pid=""
  check "$run, SIG$signal: exits 0" $rc "status $rc"
  [ "$(cat "$work/$run.out")" = "$last" ]; check "$run: says '$last' and nothing else" $? "$(cat "$work/$run.out")"
  left="$(find "$work/$run" -mindepth 1 | head -n3)"
  [ -z "$left" ]; check "$run: leaves nothing (no core, no directory)" $? "$left"
done

# The process serving is named as the program is.
mkdir -p "$work/named"
TMPDIR="$work/named" "$korvex" logs view "$work/demo.zip" --no-browser --host 127.0.0.1 --port 0 >"$work/named.out" 2>&1 &
server_pid=$!
url="$(viewer_url "$work/named.out")"
[ -n "$url" ]; check "named: serves" $? "$(cat "$work/named.out")"
name="$(cat "/proc/$server_pid/comm")"
[ "$name" = korvex ]; check "named: its name is korvex" $? "$name"
pgrep -x korvex | grep -qx "$server_pid"; check "named: pgrep -x korvex finds it" $?
kill -INT "$server_pid"; wait "$server_pid"; server_pid=""

# A TMPDIR with room for a few directories only, in a mount namespace of the viewer's own (and a
# user namespace where the test is not root): registering 40 stored archives runs out of inodes.
python3 - "$work/home/.korvex/archive" <<'PY'
import os, sys, zipfile
os.makedirs(sys.argv[1])
for i in range(40):
    with zipfile.ZipFile(f"{sys.argv[1]}/job{i:02}.zip", "w") as z:
        z.writestr("TaskLog.main", f"{i}\n")
PY
namespace=(unshare -m)
[ "$(id -u)" -eq 0 ] || namespace=(unshare -rm)
small="$work/small"
mkdir "$small"
if "${namespace[@]}" mount -t tmpfs -o size=1m,nr_inodes=16 tmpfs "$small" 2>"$work/mount.err"; then
  out="$("${namespace[@]}" sh -c 'mount -t tmpfs -o size=1m,nr_inodes=16 tmpfs "$1" && shift &&
    TMPDIR="$0" timeout 60 "$@"; echo "status $?"; find "$0" -mindepth 1 | head -n3' "$small" "$small" \
    "$korvex" logs view "$work/demo.zip" --no-browser --host 127.0.0.1 --port 0 2>&1)"
  [[ "$out" == *"Error: "*"No space left on device"* ]]; check "few inodes: the failure is told" $? "$out"
  [[ "$out" == *"status 1" ]]; check "few inodes: exit status 1, nothing left behind" $? "$out"
  [[ "$out" != *"View at:"* ]]; check "few inodes: prints no URL" $? "$out"
else
  echo "skipped: few inodes: cannot mount a tmpfs: $(cat "$work/mount.err")"
fi

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
