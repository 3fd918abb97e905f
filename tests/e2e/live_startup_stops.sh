#!/usr/bin/env bash
# Start-up of the live view (`korvex logs view --liveview`) waits on peers of the job's: its
# reporter's greeting, then the portal's answer to the call-back (--callback-url). A stop ends
# either wait as it ends serving: status 0, nothing said after what start-up had said, no
# temporary directory left. Checked against peers that take the connection and never answer
# (tests/e2e/lib/silent_peer.py), and a name lookup nobody answers (a private resolver in a
# network and mount namespace of the viewer's own, when this machine allows one). Status 0
# without the time-out's error means the stop ended the wait before the time-out did (5 s for
# the greeting, 15 s for the call-back); the peers also see the viewer leave before it.
# A call-back that fails still ends the command with status 1 and its error.
#   tests/e2e/live_startup_stops.sh BIN_DIR      (exit 77: skipped, the binary is not built)
set -uo pipefail
bin="${1:?usage: live_startup_stops.sh BIN_DIR}"
[ -x "$bin/korvex" ] || { echo "skipped: $bin/korvex is not built"; exit 77; }
korvex="$(cd "$bin" && pwd)/korvex"
peer="$(cd "$(dirname "$0")" && pwd)/lib/silent_peer.py"

source "$(dirname "$0")/lib/isolated_run.sh"
peer_pids=()
trap 'for pid in "${peer_pids[@]}"; do kill "$pid" 2>/dev/null; done; cleanup' EXIT

# wait_for_line FILE PATTERN: whether a line of FILE matches PATTERN (grep -E) within 30 s.
wait_for_line() {
  for _ in $(seq 1 300); do
    grep -Eq "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# start_peer NAME MODE [PATH]: a silent peer, its lines in $work/NAME.peer, once it listens.
start_peer() {
  python3 "$peer" "$2" ${3:+"$3"} >"$work/$1.peer" 2>&1 &
  peer_pids+=($!)
  wait_for_line "$work/$1.peer" '^ready'; check "$1: the peer listens" $? "$(cat "$work/$1.peer")"
}

# start_viewer NAME OPTIONS...: the live view of the run $work/NAME/run, its console in
# $work/NAME.out, its temporary directories below $work/NAME/tmp; its pid in server_pid.
start_viewer() {
  local name="$1"
  shift
  mkdir -p "$work/$name/tmp"
  TMPDIR="$work/$name/tmp" "$korvex" logs view --liveview "$work/$name/run" --no-browser --host 127.0.0.1 --port 0 \
    "$@" >"$work/$name.out" 2>&1 &
  server_pid=$!
}

# ended NAME: the status of the viewer once it has ended (killed after 30 s); then what it left
# in its temporary directory must be nothing.
ended() {
  local rc
  for _ in $(seq 1 300); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$server_pid" 2>/dev/null
  wait "$server_pid"; rc=$?
  server_pid=""
  local left
  left="$(find "$work/$1/tmp" -mindepth 1 | head -n3)"
  [ -z "$left" ]; check "$1: leaves no temporary directory" $? "$left"
  return "$rc"
}

# closed_before NAME SECONDS: whether the peer NAME saw its connection end before SECONDS.
closed_before() {
  wait_for_line "$work/$1.peer" '^closed after' || return 1
  awk -v limit="$2" '/^closed after/ { exit !($3 < limit) }' "$work/$1.peer"
}

# last_line NAME: the last line the viewer NAME wrote that is not blank.
last_line() { grep -v '^[[:space:]]*$' "$work/$1.out" | tail -n1; }

# Serving: what a stop says once the live view serves, which every stop during its start-up
# says too: nothing after what was said before.
mkdir -p "$work/serving/run"
start_peer serving-reporter greet-unix "$work/serving/run/reporter.sock"
start_viewer serving
url="$(viewer_url "$work/serving.out")"
[ -n "$url" ]; check "serving: serves" $? "$(cat "$work/serving.out")"
kill -TERM "$server_pid"
ended serving; rc=$?
check "serving, SIGTERM: exits 0" $rc "status $rc"
[ "$(last_line serving)" = "$(printf '%080d' 0 | tr 0 -)" ]
check "serving: says nothing after the URL's lines" $? "$(cat "$work/serving.out")"

# A reporter that takes the connection and never greets.
mkdir -p "$work/greeting/run"
start_peer greeting mute-unix "$work/greeting/run/reporter.sock"
start_viewer greeting
wait_for_line "$work/greeting.peer" '^connected'; check "greeting: the viewer waits for the greeting" $?
kill -INT "$server_pid"
ended greeting; rc=$?
check "greeting, SIGINT: exits 0" $rc "status $rc"
[ "$(cat "$work/greeting.out")" = "Logfile: $work/greeting/run" ]
check "greeting: says nothing more than before the stop (no time-out)" $? "$(cat "$work/greeting.out")"
closed_before greeting 5; check "greeting: leaves the reporter before the greeting's time-out" $? "$(cat "$work/greeting.peer")"

# A portal that takes the call-back's connection and never answers.
mkdir -p "$work/portal/run"
start_peer portal-reporter greet-unix "$work/portal/run/reporter.sock"
start_peer portal mute-tcp
port="$(awk '/^ready/ { print $2 }' "$work/portal.peer")"
start_viewer portal --callback-url "http://127.0.0.1:$port/cb" --callback-token s3cret-token --job-uid job-7
wait_for_line "$work/portal.peer" '^connected'; check "portal: the viewer calls back" $?
kill -TERM "$server_pid"
ended portal; rc=$?
check "portal, SIGTERM: exits 0" $rc "status $rc"
[[ "$(last_line portal)" == "Post data back to zentrix: "*job-7* ]]
check "portal: says nothing after the call-back's line (no time-out)" $? "$(cat "$work/portal.out")"
closed_before portal 15; check "portal: leaves the portal before the call-back's time-out" $? "$(cat "$work/portal.peer")"

# A call-back that fails (nobody listens on the portal's port) still ends the command.
mkdir -p "$work/refused/run"
start_peer refused-reporter greet-unix "$work/refused/run/reporter.sock"
refused_port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
start_viewer refused --callback-url "http://127.0.0.1:$refused_port/cb" --callback-token s3cret-token
ended refused; rc=$?
[ "$rc" -eq 1 ]; check "refused call-back: exits 1" $? "status $rc"
[[ "$(last_line refused)" == "Error: Call-back to http://127.0.0.1:$refused_port/cb failed: "* ]]
check "refused call-back: tells its error" $? "$(cat "$work/refused.out")"
! grep -q s3cret "$work/refused.out"; check "refused call-back: the token is not shown" $?

# A portal whose name gets no answer: the viewer in network and mount namespaces of its own
# (a user namespace too where the test is not root), with a resolver on 127.0.0.1 that only
# listens. The reporter's socket is a file, reached from there all the same.
namespace=(unshare -nm)
[ "$(id -u)" -eq 0 ] || namespace=(unshare -rnm)
if "${namespace[@]}" sh -c 'ip link set lo up' 2>"$work/unshare.err"; then
  mkdir -p "$work/lookup/run" "$work/lookup/tmp"
  start_peer lookup-reporter greet-unix "$work/lookup/run/reporter.sock"
  # Never answered, a question would wait 30 s, longer than the call-back's time-out.
  printf 'nameserver 127.0.0.1\noptions timeout:30 attempts:1\n' >"$work/resolv.conf"
  # shellcheck disable=SC2016  # expanded by the inner shell
  TMPDIR="$work/lookup/tmp" "${namespace[@]}" sh -c '
    ip link set lo up && mount --bind "$1" /etc/resolv.conf || exit 1
    python3 "$2" mute-dns >"$3" 2>&1 &
    echo $! >"$3.pid"
    for _ in $(seq 1 300); do grep -q "^ready" "$3" && break; sleep 0.1; done
    shift 3
    exec "$@"' sh "$work/resolv.conf" "$peer" "$work/lookup.peer" \
    "$korvex" logs view --liveview "$work/lookup/run" --no-browser --host 127.0.0.1 --port 0 \
    --callback-url "http://portal.example.test:8080/cb" >"$work/lookup.out" 2>&1 &
  server_pid=$!
  wait_for_line "$work/lookup.peer.pid" '^[0-9]+$' && peer_pids+=("$(cat "$work/lookup.peer.pid")")
  wait_for_line "$work/lookup.peer" '^query portal\.example\.test$'
  check "lookup: the viewer asks for the portal's address" $? "$(cat "$work/lookup.peer" "$work/lookup.out")"
  asked_at="$(date +%s.%N)"
  kill -INT "$server_pid"
  ended lookup; rc=$?
  took="$(awk -v since="$asked_at" -v now="$(date +%s.%N)" 'BEGIN { print now - since }')"
  check "lookup, SIGINT: exits 0" $rc "status $rc"
  # Nothing sees the viewer leave but the test: a lookup waited for would hold it 30 s.
  awk -v took="$took" 'BEGIN { exit !(took < 15) }'; check "lookup: ends before the call-back's time-out" $? "after $took s"
  [[ "$(last_line lookup)" == "Post data back to zentrix: "* ]]
  check "lookup: says nothing after the call-back's line (no time-out)" $? "$(cat "$work/lookup.out")"
else
  echo "skipped: lookup: no network namespace here: $(cat "$work/unshare.err")"
fi

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
