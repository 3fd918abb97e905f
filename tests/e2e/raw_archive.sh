#!/usr/bin/env bash
# An archive that holds task logs and no results file, served by a viewer started in a session of
# its own with no terminal (as under CI or a service): it opens as an empty job whose files and
# logs are still listed and served.
#   tests/e2e/raw_archive.sh BIN_DIR      (exit 77: skipped, the binary is not built)
set -uo pipefail
bin="${1:?usage: raw_archive.sh BIN_DIR}"
korvex="$bin/korvex"
[ -x "$korvex" ] || { echo "skipped: $korvex is not built"; exit 77; }
command -v setsid >/dev/null || { echo "skipped: no setsid"; exit 77; }

work="$(mktemp -d)"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill -KILL "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home" KORVEX_CONFIG="$work/korvex.yaml" TMPDIR="$work/tmp"
mkdir -p "$HOME" "$TMPDIR"
unset BROWSER DISPLAY

failures=0
check() {  # check NAME CONDITION-EXIT-STATUS [DETAIL]
  if [ "$2" -eq 0 ]; then echo "ok: $1"; else echo "FAIL: $1${3:+: $3}"; failures=$((failures + 1)); fi
}

python3 - "$work/logs.zip" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("TaskLog.main", "1: host: 2024-01-01T10:00:00: %JOB-6-INFO: %[pid=1][pname=main]: started\n")
    z.writestr("logs/device.log", "device line\n")
PY

# A new session: no controlling terminal, stdin not a tty.
setsid "$korvex" logs view "$work/logs.zip" --no-browser --port 0 </dev/null >"$work/out" 2>&1 &
server_pid=$!
url=""
for _ in $(seq 1 100); do
  url="$(grep -A1 '^View at:' "$work/out" | tail -n1 | tr -d ' ')"
  [ -n "$url" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
[[ "$url" =~ ^http://localhost:[0-9]+/$ ]]; check "the viewer starts without a terminal" $? "$(cat "$work/out")"

if [ -n "$url" ]; then
  api="${url}private/v1/standalone/results"
  id="$(curl -sS --max-time 20 "$api" | python3 -c 'import json,sys; print(json.load(sys.stdin)["results"][0]["result_id"])')"
  result="$(curl -sS --max-time 20 "$api/$id")"
  printf '%s' "$result" | python3 -c '
import json, os, pwd, sys
r = json.load(sys.stdin)
assert r["meta"]["result_format"] == "raw", r["meta"]
assert r["meta"]["user"] == pwd.getpwuid(os.geteuid()).pw_name, r["meta"]["user"]
assert r["scripts"] == [] and r["summary"]["total_tasks"] == 0'
  check "an empty raw job with the login name" $? "${result:0:300}"
  files="$(curl -sS --max-time 20 "$api/$id/files")"
  [[ "$files" == *TaskLog.main* && "$files" == *device.log* ]]; check "its files are listed" $? "${files:0:300}"
  log="$(curl -sS --max-time 20 "$api/$id/files/TaskLog.main")"
  [[ "$log" == *started* ]]; check "its task log is served" $? "${log:0:300}"
fi

kill -INT "$server_pid"
for _ in $(seq 1 100); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
wait "$server_pid"; rc=$?
server_pid=""
check "Ctrl-C exits 0" $rc "status $rc"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
