#!/usr/bin/env bash
# End to end from a shell: `korvex logs list`, `korvex logs view` without an archive (or a running
# job), with a missing one and with a TMPDIR that is missing, no directory or empty, then the demo
# archive served on a free port, read over HTTP, and stopped with Ctrl-C (SIGINT). Every run is
# isolated: its own HOME, configuration file and TMPDIR.
#   tests/e2e/view.sh BIN_DIR      (exit 77: skipped, the binary is not built)
set -uo pipefail
bin="${1:?usage: view.sh BIN_DIR}"
korvex="$bin/korvex"
root="$(cd "$(dirname "$0")/../.." && pwd)"
[ -x "$korvex" ] || { echo "skipped: $korvex is not built"; exit 77; }

source "$(dirname "$0")/lib/isolated_run.sh"

skipped_sections=0
contains() { [[ "$1" == *"$2"* ]]; }

out="$("$korvex" logs list 2>&1)"; rc=$?
contains "$out" "'korvex logs list' is deprecated. Please use 'korvex logs view' instead to view results"
check "list prints the deprecation message" $? "$out"
check "list exits 0" $rc

# Nothing to open: the error, after the directories searched (the shared root below the
# installation, the user's, and the configured one) so that a user knows where archives go.
shared="$(cd "$bin/.." && pwd -P)/users/$(id -un)"
printf 'runvane:\n  runinfo.directory: %s\n' "$work/runs" >"$KORVEX_CONFIG"
for row in "archive|result archive|" "runinfo|runinfo|--liveview"; do
  IFS='|' read -r folder what option <<<"$row"
  out="$("$korvex" logs view $option --no-browser 2>&1)"; rc=$?
  contains "$out" "No $what file was found."; check "no $folder: the message" $? "$out"
  [ $rc -ne 0 ]; check "no $folder: non-zero exit" $?
  for dir in "$shared/$folder" "$HOME/.korvex/$folder"; do
    contains "$out" $'\n'"    $dir"$'\n'; check "no $folder: names $dir" $? "$out"
  done
done
contains "$out" "    $work/runs (runvane: runinfo.directory in $KORVEX_CONFIG)"
check "no runinfo: names the configured directory and where it is set" $? "$out"
rm "$KORVEX_CONFIG"

out="$("$korvex" logs view "$work/sub/../missing.zip" --no-browser 2>&1)"; rc=$?
contains "$out" "File not found: $work/missing.zip"; check "missing path: not found, with the absolute path" $? "$out"
[ $rc -ne 0 ]; check "missing path: non-zero exit" $?
missing_rc=$rc

printf 'PK\003\004 this is no zip archive' >"$work/broken.zip"
out="$("$korvex" logs view "$work/broken.zip" --no-browser 2>&1)"; rc=$?
contains "$out" "File is not a zip archive: $work/broken.zip"; check "no zip archive: says so, with the path" $? "$out"
[ $rc -eq "$missing_rc" ]; check "no zip archive: the exit status of a missing file ($missing_rc)" $? "status $rc"

python3 "$root/scripts/make-demo" "$work/demo.zip" >/dev/null || { echo "FAIL: make-demo"; exit 1; }

# TMPDIR mistakes: the error names the variable and its value. Each case: TMPDIR | the error.
touch "$work/plain-file"
for row in "$work/nowhere|no such directory" "$work/plain-file|not a directory"; do
  IFS='|' read -r dir error <<<"$row"
  out="$(TMPDIR="$dir" timeout 60 "$korvex" logs view "$work/demo.zip" --no-browser --port 0 2>&1)"; rc=$?
  contains "$out" "Error: TMPDIR=$dir: $error"; check "TMPDIR=$dir: says so" $? "$out"
  [ $rc -eq 1 ]; check "TMPDIR=$dir: exit status 1" $? "status $rc"
done
# An empty TMPDIR counts as unset: the viewer serves (its temporary directories in /tmp).
TMPDIR="" "$korvex" logs view "$work/demo.zip" --no-browser --port 0 >"$work/empty-tmpdir.out" 2>&1 &
server_pid=$!
url="$(viewer_url "$work/empty-tmpdir.out")"
status="$(curl -sS -o /dev/null -w '%{http_code}' --max-time 20 "${url}private/v1/standalone/results")"
[ "$status" = 200 ]; check "TMPDIR=\"\": serves" $? "status $status; $(cat "$work/empty-tmpdir.out")"
compgen -G "/tmp/korvex.logviewer.$server_pid.*" >/dev/null; check "TMPDIR=\"\": extracts below /tmp" $?
pid=$server_pid
kill -INT "$server_pid"; wait "$server_pid"; rc=$?; server_pid=""
check "TMPDIR=\"\": Ctrl-C exits 0" $rc "status $rc"
! compgen -G "/tmp/korvex.logviewer.$pid.*" >/dev/null; check "TMPDIR=\"\": leaves nothing in /tmp" $?

# The empty host binds every interface, so the loopback address answers.
"$korvex" logs view "$work/demo.zip" --no-browser --port 0 --host "" >"$work/any.out" 2>&1 &
server_pid=$!
port=""
for _ in $(seq 1 100); do
  port="$(grep -A1 '^View at:' "$work/any.out" | tail -n1 | sed -n 's|.*:\([0-9][0-9]*\)/$|\1|p')"
  [ -n "$port" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
page=""
[ -n "$port" ] && page="$(curl -sS -L --max-time 10 "http://127.0.0.1:$port/")"
contains "$page" "<html"; check "--host \"\" serves on every interface" $? "$(cat "$work/any.out")"
kill -INT "$server_pid"; wait "$server_pid"; server_pid=""
"$korvex" logs view "$work/demo.zip" --no-browser --port 0 >"$work/out" 2>&1 &
server_pid=$!

url="$(viewer_url "$work/out")"
[[ "$url" =~ ^http://localhost:[0-9]+/$ ]] && [[ "$url" != *":0/" ]]
check "prints the URL with the bound port" $? "$(cat "$work/out")"

if [ -n "$url" ]; then
  api="${url}private/v1/standalone"
  page="$(curl -sS -L --max-time 10 "$url")"
  contains "$page" "<html"; check "the page shell" $? "${page:0:200}"

  list="$(curl -sS --max-time 20 "$api/results")"
  read -r id status < <(printf '%s' "$list" | python3 -c '
import json, sys
entry = json.load(sys.stdin)["results"][0]
print(entry["result_id"], entry["status"])' 2>/dev/null)
  [ "$id" = "LOG0000001" ]; check "the results list holds the demo" $? "${list:0:300}"
fi
# A build without the native results reader lists the demo as errored: its sections cannot be read.
if [ -n "$url" ] && [ "${status:-}" != "completed" ]; then
  echo "skipped: the demo's results file is not parsed by this build (status ${status:-none})"
  skipped_sections=1
elif [ -n "$url" ]; then

  section="$(curl -sS --max-time 20 "$api/results/$id" | python3 -c '
import json, sys
result = json.load(sys.stdin)
for script in result["scripts"]:
    for record in script["sections"]:
        if record.get("log_file"):
            print(record["id"]); sys.exit(0)' 2>/dev/null)"
  [ -n "$section" ]; check "a section with a log" $?
  log="$(curl -sS --max-time 20 "$api/results/$id/sections/$section/log")"
  printf '%s' "$log" | python3 -c 'import json,sys; d=json.load(sys.stdin); sys.exit(0 if d["count"] > 0 and d["file_content"] else 1)'
  check "the section log" $? "${log:0:300}"
fi

children="$(pgrep -P "$server_pid" || true)"
kill -INT "$server_pid"
for _ in $(seq 1 100); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
wait "$server_pid"; rc=$?
server_pid=""
check "Ctrl-C exits 0" $rc "status $rc"
[ "$(tail -n1 "$work/out")" = "Bye..." ]; check "Bye... is the last line" $? "$(tail -n3 "$work/out")"
leftover="$(find "$TMPDIR" -maxdepth 1 -name 'korvex.logviewer.*' | head -n1)"
[ -z "$leftover" ]; check "no extraction directory is left" $? "$leftover"
alive=""
for child in $children; do kill -0 "$child" 2>/dev/null && alive="$alive $child"; done
[ -z "$alive" ]; check "no child process is left" $? "$alive"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
[ "$skipped_sections" -eq 0 ] || exit 77
echo "all checks passed"
