#!/usr/bin/env bash
# A clean-up of the temporary directory that passes while reads are on their way changes no
# answer. With TMPDIR on overlayfs over two file systems (its lower layer on the test's, its upper
# one on a tmpfs; the test's own file system where that cannot be mounted), the viewer serves the
# native demo, an xUnit report of GoogleTest's and Robot Framework's output:
#   - every file below TMPDIR removed each second while 8 clients read each archive's result,
#     section logs, line pages, first errors, commands and command logs, files listing, file pages,
#     downloads and archived pages: every answer as before the clean-up began;
#   - the same while the viewer's directories are removed whole, by rm -rf, every 1.5 s;
#   - a zip file copied over by another run every second while its extraction is removed every
#     2-3 s, 16 clients reading its files listing: every listing is one run's, never an error (a
#     file an rm -rf under way removed from an extraction of the run that is no longer at the path
#     stays gone: that run's files never come from the other).
# Ctrl-C leaves nothing behind.
#   tests/e2e/cleaned_up_in_flight.sh BIN_DIR   (exit 77: skipped, the binary is not built)
# KORVEX_IN_FLIGHT_SECONDS sets how long the first load lasts (40); the others last half as long.
set -uo pipefail
bin="${1:?usage: cleaned_up_in_flight.sh BIN_DIR}"
korvex="$bin/korvex"
root="$(cd "$(dirname "$0")/../.." && pwd)"
seconds="${KORVEX_IN_FLIGHT_SECONDS:-40}"
half=$(( seconds / 2 > 5 ? seconds / 2 : 5 ))
[ -x "$korvex" ] || { echo "skipped: $korvex is not built"; exit 77; }
bin="$(cd "$bin" && pwd)" korvex="$(cd "$bin" && pwd)/korvex"
[ -x "$bin/xunit-producer-gtest" ] || { echo "skipped: $bin/xunit-producer-gtest is not built"; exit 77; }

# The mounts live in a mount namespace of the test's own, so none outlives it.
if [ -z "${KORVEX_TEST_NAMESPACE:-}" ] && [ "$(id -u)" -eq 0 ] && unshare -m --propagation private true 2>/dev/null; then
  KORVEX_TEST_NAMESPACE=1 exec unshare -m --propagation private bash "$0" "$@"
fi

source "$(dirname "$0")/lib/isolated_run.sh"
source "$(dirname "$0")/lib/mounts.sh"

# zip_of ZIP NAME=FILE...: writes ZIP holding each FILE as NAME.
zip_of() {
  python3 - "$@" <<'EOF'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as zf:
    for pair in sys.argv[2:]:
        name, path = pair.split("=", 1)
        zf.write(path, name)
EOF
}

store="$HOME/.korvex/archive"
mkdir -p "$store" "$work/gtest"
python3 "$root/scripts/make-demo" "$store/native.zip" >/dev/null || { echo "FAIL: make-demo"; exit 1; }
(cd "$work/gtest" && "$bin/xunit-producer-gtest" --gtest_output=xml:"$work/gtest/gtest.xml" >/dev/null 2>&1)
zip_of "$store/xunit.zip" xunit.xml="$work/gtest/gtest.xml" || { echo "FAIL: the xUnit archive"; exit 1; }
zip_of "$store/robot.zip" output.xml="$root/tests/fixtures/robot/rf6-file.xml" || { echo "FAIL: the Robot archive"; exit 1; }

where="the test's own file system"
if [ -n "${KORVEX_TEST_NAMESPACE:-}" ]; then
  mkdir -p "$work/lower" "$work/ovl-tmpfs" "$work/overlay"
  if mount -t tmpfs none "$work/ovl-tmpfs"; then
    mounts+=("$work/ovl-tmpfs")
    mkdir -p "$work/ovl-tmpfs/upper" "$work/ovl-tmpfs/work"
    if mount -t overlay overlay -o "lowerdir=$work/lower,upperdir=$work/ovl-tmpfs/upper,workdir=$work/ovl-tmpfs/work" \
      "$work/overlay"; then
      mounts=("$work/overlay" "${mounts[@]}")
      TMPDIR="$work/overlay"
      where="overlayfs over two file systems"
    fi
  fi
fi
echo "TMPDIR on $where"

out="$work/view.out"
"$korvex" logs view --no-browser --host 127.0.0.1 --port 0 >"$out" 2>&1 &
server_pid=$!
url="$(viewer_url "$out" 120)"
[ -n "$url" ] || { echo "FAIL: the viewer did not start: $(tail -n5 "$out")"; exit 1; }
api="${url}private/v1/standalone"

# The result ids of the three archives, as the results list gives them.
mapfile -t ids < <(curl -sS --max-time 120 "$api/results?limit=10" |
  python3 -c 'import json, sys; print("\n".join(row["result_id"] for row in json.load(sys.stdin)["results"]))')
[ "${#ids[@]}" -eq 3 ]; check "three archives listed" $? "${ids[*]}"

# clean_up SECONDS: every file below TMPDIR removed each second, as an age-based clean-up that
# finds them all old enough does.
clean_up() {
  local end=$((SECONDS + $1))
  while [ "$SECONDS" -lt "$end" ]; do
    find "$TMPDIR" -mindepth 1 -type f -delete 2>/dev/null
    sleep 1
  done
}

# remove_viewer_dirs: the viewer's directories removed whole, as rm -rf removes them (their entries
# one by one, then the directory).
remove_viewer_dirs() {
  find "$TMPDIR" -mindepth 1 -maxdepth 1 -name "korvex.logviewer.$server_pid.*" -exec rm -rf {} + 2>/dev/null
}

# remove_dirs SECONDS: remove_viewer_dirs every 1.5 s.
remove_dirs() {
  local end=$((SECONDS + $1))
  while [ "$SECONDS" -lt "$end" ]; do
    remove_viewer_dirs
    sleep 1.5
  done
}

# read_while WHAT SECONDS CLEAN-UP: 8 clients read every page for SECONDS while CLEAN-UP runs.
read_while() {
  "$3" "$2" &
  local cleaner=$! rc
  python3 "$root/tests/e2e/lib/in_flight_clients.py" "$api" "$2" 8 "${ids[@]}" >"$work/clients.out" 2>&1
  rc=$?
  wait "$cleaner"
  cat "$work/clients.out"
  check "$1: every answer as before" $rc
}
read_while "every file removed each second for ${seconds} s on $where" "$seconds" clean_up
read_while "the directories removed whole every 1.5 s for ${half} s" "$half" remove_dirs

# Another run copied over the native archive every second, its extraction removed every 2-3 s.
python3 - "$store/native.zip" "$work/other-run.zip" <<'EOF'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as old, zipfile.ZipFile(sys.argv[2], "w", zipfile.ZIP_DEFLATED) as new:
    for item in old.infolist():
        new.writestr(item, old.read(item.filename))
    new.writestr("another-run.txt", "another run\n")
EOF
cp "$store/native.zip" "$work/this-run.zip"
native_id="$(curl -sS --max-time 120 "$api/results?limit=10" |
  python3 -c 'import json, sys; print(next(r["result_id"] for r in json.load(sys.stdin)["results"] if r["archive_location"].endswith("native.zip")))')"
listing() { curl -sS --max-time 120 "$api/results/$native_id/files" | python3 -c 'import json, sys; print(sorted(i["item_path"] for i in json.load(sys.stdin)["results"]))'; }
this_run="$(listing)"
cp "$work/other-run.zip" "$store/.native.zip.new" && mv "$store/.native.zip.new" "$store/native.zip"
remove_viewer_dirs
other_run="$(listing)"
[ "$this_run" != "$other_run" ]; check "the other run lists another file" $? "$this_run"

copy_over() {  # copy_over SECONDS: the two runs copied over each other, the extraction removed
  local end=$((SECONDS + $1)) n=0
  while [ "$SECONDS" -lt "$end" ]; do
    n=$((n + 1))
    cp "$work/$([ $((n % 2)) -eq 0 ] && echo this-run || echo other-run).zip" "$store/.native.zip.new" &&
      mv "$store/.native.zip.new" "$store/native.zip"
    if [ $((n % 2)) -eq 0 ] || [ $((n % 5)) -eq 0 ]; then remove_viewer_dirs; fi
    sleep 1
  done
}
copy_over "$half" &
copier=$!
python3 - "$root/tests/e2e/lib" "$api/results/$native_id/files" "$half" 16 "$this_run" "$other_run" \
  >"$work/listings.out" 2>&1 <<'EOF'
import ast, json, sys, threading, time, urllib.parse
sys.path.insert(0, sys.argv[1])
from kept_clients import KeptConnection, side_by_side
where, seconds, clients = urllib.parse.urlsplit(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
runs = [set(ast.literal_eval(run)) for run in sys.argv[5:7]]
deadline, lock, wrong = time.monotonic() + seconds, threading.Lock(), []
counts = {"whole": 0, "part": 0, "wrong": 0}
def client(_):
    me = KeptConnection(where, timeout=120, retries=1)
    while time.monotonic() < deadline:
        status, body = me.ask(where.path)
        got = sorted(i["item_path"] for i in json.loads(body)["results"]) if status == 200 else f"{status} {body[:200]!r}"
        kind = "wrong"
        if isinstance(got, list) and got:
            kind = "whole" if set(got) in runs else "part" if any(set(got) <= run for run in runs) else "wrong"
        with lock:
            counts[kind] += 1
            if kind == "wrong" and len(wrong) < 5:
                wrong.append(str(got))
side_by_side(clients, client)
print(f"{sum(counts.values())} listings: {counts['whole']} one run's, whole, {counts['part']} of one run's "
      f"extraction that an rm -rf under way left in part, {counts['wrong']} errors or of no one run")
for line in wrong:
    print("  not:", line)
sys.exit(1 if counts["wrong"] or not counts["whole"] else 0)
EOF
rc=$?
wait "$copier"
cat "$work/listings.out"
check "a zip copied over every second, its extraction removed every 2-3 s: every listing one run's, never an error" $rc

stop_checked "" "$out" "$TMPDIR"
[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
