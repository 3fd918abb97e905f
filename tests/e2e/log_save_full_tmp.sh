#!/usr/bin/env bash
# A section log saved into a full /tmp (a tiny tmpfs over /tmp, in a mount namespace of the test's
# own): the save answers 500 naming the file it could not write, /tmp/<section_id>.log (the name
# asked for), and the cause, whether the disk fills while the log is written or the file cannot
# even be made (no inode left); nothing is left in /tmp.
#   tests/e2e/log_save_full_tmp.sh BIN_DIR   (exit 77: skipped, the binary is not built, no tmpfs
#                                             can be mounted over /tmp here, or the build tree is
#                                             itself under /tmp)
set -uo pipefail
bin="${1:?usage: log_save_full_tmp.sh BIN_DIR}"
korvex="$bin/korvex"
root="$(cd "$(dirname "$0")/../.." && pwd)"
[ -x "$korvex" ] || { echo "skipped: $korvex is not built"; exit 77; }
korvex="$(cd "$bin" && pwd)/korvex"

# The tmpfs goes with the test's own mount namespace.
source "$(dirname "$0")/lib/own_mount_namespace.sh"

# The run's directory (the viewer's TMPDIR, its extraction, the archive) lies beside the build,
# not in the /tmp the test covers.
build="$(cd "$bin/.." && pwd -P)"
[[ "$build/" != /tmp/* ]] || { echo "skipped: the build tree $build is under /tmp, which the test covers"; exit 77; }
export TMPDIR="$build"
source "$(dirname "$0")/lib/isolated_run.sh"
small_tmp=0
trap '[ -n "$server_pid" ] && kill -KILL "$server_pid" 2>/dev/null; [ "$small_tmp" -eq 1 ] && umount -l /tmp; cleanup' EXIT

python3 "$root/scripts/make-demo" "$work/demo.zip" >/dev/null || { echo "FAIL: make-demo"; exit 1; }
launch_viewer "$work/view.out" "$korvex" logs view "$work/demo.zip" --no-browser --host 127.0.0.1 --port 0
api="${url}private/v1/standalone/results/LOG0000001"

# The section with the longest log: its id, its log's size and its section id.
read -r id size section_id < <(curl -sS --max-time 60 "$api" | python3 -c '
import json, sys
sections = [s for script in json.load(sys.stdin)["scripts"] for s in script["sections"]
            if s.get("log_file") and s.get("log_size", 0) > 0]
s = max(sections, key=lambda s: s["log_size"])
print(s["id"], s["log_size"], s["section_id"])' 2>/dev/null)
[ -n "${section_id:-}" ] && [ "$size" -gt 8192 ]
check "the demo has a section whose log outgrows a page of tmpfs" $? "${section_id:-none} ${size:-}"
saved="/tmp/$section_id.log"

# Each case: what is full | the tmpfs's options.
cases=(
  "the disk fills while the log is written|size=4k"
  "no file can be made (no inode left)|nr_inodes=1"
)
for case in "${cases[@]}"; do
  IFS='|' read -r name options <<<"$case"
  mount -t tmpfs -o "$options,mode=1777" tmpfs /tmp 2>"$work/mount.err" || {
    echo "skipped: cannot mount a tmpfs over /tmp: $(cat "$work/mount.err")"
    exit 77
  }
  small_tmp=1
  status="$(curl -sS -o "$work/answer" -w '%{http_code}' --max-time 60 "$api/sections/$id/log_save")"
  answer="$(cat "$work/answer")"
  [ "$status" = 500 ]; check "$name: the save answers 500" $? "$status $answer"
  want="Exception encountered when read and save log content of a section: [Errno 28] No space left on device: '$saved'"
  [ "$answer" = "{\"detail\": \"$want\"}" ]; check "$name: it names $saved and the cause" $? "$answer"
  left="$(ls -A /tmp)"
  [ -z "$left" ]; check "$name: nothing is left in /tmp" $? "$left"
  umount /tmp && small_tmp=0
done

stop_checked "" "$work/view.out" "$TMPDIR"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
