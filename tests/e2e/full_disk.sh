#!/usr/bin/env bash
# Extraction into a full disk (the viewer's TMPDIR on a 1 MB tmpfs): the pages keep their answers
# (file list 500, section log 404), and the console says once, however often they are asked,
# which archive or member file could not be extracted and why, for an archive the free-space
# check refuses and for one whose writes fill the disk.
#   tests/e2e/full_disk.sh BIN_DIR      (exit 77: skipped, the binary is not built or no tmpfs
#                                        can be mounted here)
set -uo pipefail
bin="${1:?usage: full_disk.sh BIN_DIR}"
korvex="$bin/korvex"
root="$(cd "$(dirname "$0")/../.." && pwd)"
[ -x "$korvex" ] || { echo "skipped: $korvex is not built"; exit 77; }

# The tmpfs goes with the test's own mount namespace.
source "$(dirname "$0")/lib/own_mount_namespace.sh"

source "$(dirname "$0")/lib/isolated_run.sh"
full="$work/full"
mkdir "$full"
mount -t tmpfs -o size=1m tmpfs "$full" 2>"$work/mount.err" || {
  echo "skipped: cannot mount a 1 MB tmpfs: $(cat "$work/mount.err")"
  exit 77
}
trap '[ -n "$server_pid" ] && kill -KILL "$server_pid" 2>/dev/null; umount -l "$full"; cleanup' EXIT

python3 "$root/scripts/make-demo" "$work/demo.zip" >/dev/null || { echo "FAIL: make-demo"; exit 1; }
python3 - "$work" <<'PY'
import sys, zipfile
work = sys.argv[1]
demo = zipfile.ZipFile(f"{work}/demo.zip")
added = {
    # Declares more than the disk holds: refused before anything is written.
    "larger": {"logs/capture.log": "x" * 2_000_000},
    # Declares little, but every file takes a page of the tmpfs: a write finds the disk full.
    "filling": {f"logs/device{i:03}.log": "x\n" for i in range(400)},
}
for name, members in added.items():
    with zipfile.ZipFile(f"{work}/{name}.zip", "w", zipfile.ZIP_DEFLATED) as z:
        for info in demo.infolist():
            z.writestr(info, demo.read(info))
        for member, text in members.items():
            z.writestr(member, text)
PY

# Each case: archive name | the reason told | what names the member file ("" for the whole archive).
cases=(
  "larger|Not enough free space to extract|"
  "filling|No space left on device|/logs/device"
)
for case in "${cases[@]}"; do
  IFS='|' read -r name reason member <<<"$case"
  rm -rf "${full:?}"/*
  TMPDIR="$full" "$korvex" logs view "$work/$name.zip" --no-browser --host 127.0.0.1 --port 0 >"$work/$name.out" 2>&1 &
  server_pid=$!
  url="$(viewer_url "$work/$name.out")"
  api="${url}private/v1/standalone/results/LOG0000001"
  section="$(curl -sS --max-time 20 "$api" | python3 -c '
import json, sys
for script in json.load(sys.stdin)["scripts"]:
    for record in script["sections"]:
        if record.get("log_file"):
            print(record["id"]); sys.exit(0)' 2>/dev/null)"
  [ -n "$section" ]; check "$name: the result opens, with a section log" $? "$(cat "$work/$name.out")"
  statuses=""
  for page in files files files "sections/$section/log" "sections/$section/log" "sections/$section/log"; do
    statuses+="$(curl -sS -o /dev/null -w '%{http_code}' --max-time 20 "$api/$page") "
  done
  [ "$statuses" = "500 500 500 404 404 404 " ]; check "$name: the pages answer as before" $? "$statuses"
  kill -INT "$server_pid"; wait "$server_pid"; server_pid=""

  told="$(grep 'could not be extracted' "$work/$name.out")"
  [ "$(grep -c 'could not be extracted' "$work/$name.out")" -eq 1 ]
  check "$name: one console line for six failed pages" $? "$(cat "$work/$name.out")"
  [[ "$told" == "Archive $work/$name.zip could not be extracted: [Errno 28] $reason"* ]]
  check "$name: it names the archive and the reason" $? "$told"
  if [ -n "$member" ]; then
    [[ "$told" == *"'$full/korvex.logviewer."*"$member"*"'" ]]; check "$name: it names the member file" $? "$told"
  fi
done

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
