#!/usr/bin/env bash
# One archive the viewer may not read fails only itself: of the archives in the user's archive
# root, one at mode 000, the results list answers 200 with a row for each, that one "errored" and
# the others "completed", and that archive's own result answers an error status.
# A results file the viewer may not read is that archive's error, never a job without results:
# with an xUnit archive's extracted xunit.xml at mode 000 and the archive parsed again (its zip
# file touched), its result never answers 200 as a raw job nor is its row a completed raw one;
# once the file is readable again, the result and the row are the xUnit run with its count.
#
# Root reads whatever the mode, so as root korvex runs as `nobody` (setpriv); it then cannot
# reach a build tree in a private directory, so it runs from a copy laid out as an installation
# (<prefix>/bin/korvex with its web application in <prefix>/share/korvex/static).
#   tests/e2e/unreadable_archive.sh BIN_DIR   (exit 77: skipped, the binary is not built, or no
#   user it runs as is kept from reading a file by its mode)
set -uo pipefail
bin="${1:?usage: unreadable_archive.sh BIN_DIR}"
root="$(cd "$(dirname "$0")/../.." && pwd)"
[ -x "$bin/korvex" ] || { echo "skipped: $bin/korvex is not built"; exit 77; }
source "$(dirname "$0")/lib/isolated_run.sh"

prefix="$work/prefix"
korvex="$prefix/bin/korvex"
mkdir -p "$prefix/bin" "$prefix/share/korvex"
cp "$bin/korvex" "$korvex" && cp -R "$root/src/korvex/log/commands/static" "$prefix/share/korvex/static" ||
  { echo "FAIL: copying korvex and its web application"; exit 1; }

store="$HOME/.korvex/archive"
mkdir -p "$store"
python3 "$root/scripts/make-demo" "$work/demo.zip" >/dev/null || { echo "FAIL: make-demo"; exit 1; }
for name in first unreadable last; do cp "$work/demo.zip" "$store/$name.zip"; done
"$bin/xunit-producer-gtest" --gtest_output="xml:$work/xunit.xml" >/dev/null 2>&1
(cd "$work" && zip -q "$store/xunit.zip" xunit.xml) || { echo "FAIL: writing the xUnit archive"; exit 1; }

as_user=()
if [ "$(id -u)" -eq 0 ]; then
  command -v setpriv >/dev/null && id nobody >/dev/null 2>&1 && getent group nogroup >/dev/null ||
    { echo "skipped: running as root without setpriv, nobody or nogroup"; exit 77; }
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  chown -R nobody:nogroup "$work" && chmod 0755 "$work"
fi
chmod 000 "$store/unreadable.zip"
"${as_user[@]}" test -w "$TMPDIR" -a -r "$store/first.zip" -a -x "$korvex" ||
  { echo "skipped: the user korvex runs as cannot reach $work"; exit 77; }
! "${as_user[@]}" test -r "$store/unreadable.zip" ||
  { echo "skipped: the user korvex runs as reads a file at mode 000"; exit 77; }

(cd "$work" && exec "${as_user[@]}" "$korvex" logs view "$store/first.zip" --no-browser --host 127.0.0.1 --port 0) >"$work/view.out" 2>&1 &
server_pid=$!
url="$(viewer_url "$work/view.out" 30)"
[ -n "$url" ] || { echo "FAIL: the viewer did not start: $(cat "$work/view.out")"; exit 1; }
api="${url}private/v1/standalone"

status="$(curl -sS -o "$work/list" -w '%{http_code}' --max-time 120 "$api/results")"
[ "$status" = 200 ]; check "the results list answers 200" $? "$status $(head -c 300 "$work/list")"
rows="$(python3 -c '
import json, os, sys
try:
    rows = json.load(open(sys.argv[1]))["results"]
except Exception:
    rows = []
for row in rows:
    print(os.path.basename(str(row.get("archive_location"))), row.get("status"), row.get("result_id"))' "$work/list" | sort)"
[ "$(printf '%s\n' "$rows" | cut -d' ' -f1,2)" = "$(printf '%s\n' "first.zip completed" "last.zip completed" "unreadable.zip errored" "xunit.zip completed")" ]
check "a row each: the unreadable archive errored, the others completed" $? "$(printf '%s' "$rows" | tr '\n' ';')"

id="$(printf '%s\n' "$rows" | awk '$1 == "unreadable.zip" { print $3 }')"
if [ -n "$id" ]; then
  status="$(curl -sS -o "$work/result" -w '%{http_code}' --max-time 120 "$api/results/$id")"
  [ "$status" != 200 ] && [ "$status" != 000 ]
  check "the unreadable archive's result answers an error status" $? "$status $(head -c 300 "$work/result")"
else
  check "the unreadable archive is listed with a result id" 1
fi

# shown ID: the xUnit archive's result status, format and total, then its row's status, format
# and total ("500 - -" for a result that is no answer).
shown() {
  local status
  status="$(curl -sS -o "$work/xresult" -w '%{http_code}' --max-time 120 "$api/results/$1")"
  curl -sS -o "$work/xlist" --max-time 120 "$api/results" >/dev/null
  python3 -c '
import json, sys
status, result, listing, rid = sys.argv[1:]
try:
    meta = json.load(open(result)); row_summary = meta["summary"]; meta = meta["meta"]
    answer = [status, meta.get("result_format"), row_summary.get("total_tasks")]
except Exception:
    answer = [status, "-", "-"]
try:
    row = [r for r in json.load(open(listing))["results"] if r.get("result_id") == rid][0]
    answer += [row.get("status"), row.get("result_format", "-"), (row.get("summary") or {}).get("total_tasks", "-")]
except Exception:
    answer += ["none", "-", "-"]
print(" ".join(str(a) for a in answer))' "$status" "$work/xresult" "$work/xlist" "$1"
}
xid="$(printf '%s\n' "$rows" | awk '$1 == "xunit.zip" { print $3 }')"
before="$(shown "$xid")"
[ "${before%% *}" = 200 ] && [[ "$before" == *" xunit "* ]]; check "the xUnit result is read" $? "$before"
xml="$(find "$TMPDIR" -path '*korvex.logviewer.*' -name xunit.xml | head -n1)"
if [ -n "$xml" ]; then
  chmod 000 "$xml" && touch "$store/xunit.zip"
  refused="$(shown "$xid")"
  [[ "$refused" != "200 raw "* ]] && [[ "$refused" != *" completed raw "* ]]
  check "with its results file refused, the xUnit archive is never a raw job" $? "$refused"
  refused="$(shown "$xid")"
  [[ "$refused" != "200 raw "* ]] && [[ "$refused" != *" completed raw "* ]]
  check "nor is it when asked again" $? "$refused"
  chmod 644 "$xml"
  after="$(shown "$xid")"
  [ "$after" = "$before" ]; check "readable again, the xUnit result and row are back" $? "$after (was $before)"
else
  check "the xUnit archive's results file is extracted" 1
fi

stop_checked "" "$work/view.out" "$TMPDIR"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
