#!/usr/bin/env bash
# Every signal that ends a program run from a terminal ends the viewer through its clean-up:
# after SIGHUP (the terminal closed), SIGQUIT, SIGINT or SIGTERM it exits 0, prints "Bye..." last
# and leaves no extraction directory in its TMPDIR; the live viewer likewise (it prints no
# "Bye..."). A hang-up ignored from the start (nohup) is left ignored. Outside serving too: a
# signal from the first instruction on (before the archive search) or during start-up (while
# thousands of stored archives are registered) ends it through the clean-up, and signals once
# "Bye..." is being written change nothing. A console that went away (a closed pipe) does not end
# the viewer either.
#   tests/e2e/signals.sh BIN_DIR      (exit 77: skipped, the binary is not built)
set -uo pipefail
bin="${1:?usage: signals.sh BIN_DIR}"
[ -x "$bin/korvex" ] || { echo "skipped: $bin/korvex is not built"; exit 77; }
[ -x "$bin/korvex-fakejob" ] || { echo "skipped: $bin/korvex-fakejob is not built"; exit 77; }
korvex="$(cd "$bin" && pwd)/korvex"  # absolute: the viewers run in directories of their own

source "$(dirname "$0")/lib/isolated_run.sh"
job_pid=""
trap '[ -n "$job_pid" ] && kill -KILL "$job_pid" 2>/dev/null; cleanup' EXIT

python3 - "$work/job.zip" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("TaskLog.main", "1: host: 2024-01-01T10:00:00: %JOB-6-INFO: %[pid=1][pname=main]: started\n")
    z.writestr("logs/device.log", "device line\n")
PY

# This shell starts background jobs with SIGINT and SIGQUIT ignored: the viewer gets the four
# signals at their defaults (and unblocked) unless a run says otherwise.
defaults="--default-signal=HUP,QUIT,INT,TERM"

# start_viewer RUN SIGNAL_OPTIONS ARGS...: `korvex logs view ARGS` in the background, with env's
# SIGNAL_OPTIONS (and variables), its TMPDIR and working directory "$work/RUN" and its output in
# "$work/RUN.out"; it opens no browser unless the options name one (BROWSER=...).
start_viewer() {
  local run="$1" signal_options="$2" browser=--no-browser
  shift 2
  [[ "$signal_options" == *BROWSER=* ]] && browser=""
  mkdir -p "$work/$run"
  # shellcheck disable=SC2086  # the options are words
  (cd "$work/$run" && exec env $signal_options TMPDIR="$work/$run" "$korvex" logs view "$@" $browser \
    --host 127.0.0.1 --port 0) >"$work/$run.out" 2>&1 &
  server_pid=$!
}

# extracted RUN URL: asks for the files of the first result, which extracts its archive, and
# succeeds when an extraction directory in the run's TMPDIR holds the archive's task log.
extracted() {
  curl -sS --max-time 20 "${2}private/v1/standalone/results/LOG0000001/files" >/dev/null
  [ -n "$(find "$work/$1" -path '*/korvex.logviewer.*/TaskLog.main' | head -n1)" ]
}

# ends_cleanly RUN SIGNAL BYE: sends SIGNAL to the viewer and checks that it ends cleanly.
ends_cleanly() {
  kill -"$2" "$server_pid"
  ended_cleanly "$@"
}

# ended_cleanly RUN SIGNAL BYE: checks that the viewer, sent SIGNAL, exits 0 within 30 s, that
# "Bye..." is its last line (when BYE is "bye") and that no extraction directory is left.
ended_cleanly() {
  local run="$1" signal="$2" rc
  for _ in $(seq 1 300); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$server_pid" 2>/dev/null && kill -KILL "$server_pid"
  wait "$server_pid"; rc=$?
  server_pid=""
  check "$run, SIG$signal: exits 0" $rc "status $rc; $(tail -n5 "$work/$run.out")"
  if [ "$3" = bye ]; then
    [ "$(tail -n1 "$work/$run.out")" = "Bye..." ]; check "$run, SIG$signal: Bye... is the last line" $? "$(tail -n3 "$work/$run.out")"
  fi
  local leftover
  leftover="$(find "$work/$run" -maxdepth 1 -name 'korvex.logviewer.*' | head -n3)"
  [ -z "$leftover" ]; check "$run, SIG$signal: no extraction directory is left" $? "$leftover"
}

for signal in HUP QUIT INT TERM; do
  start_viewer "archive-$signal" "$defaults" "$work/job.zip"
  url="$(viewer_url "$work/archive-$signal.out")"
  extracted "archive-$signal" "$url"; check "archive-$signal: the archive is extracted" $? "$(cat "$work/archive-$signal.out")"
  ends_cleanly "archive-$signal" "$signal" bye
done

# Live: the catalogue holds the stored archive beside the running job; a hang-up ends both.
mkdir -p "$HOME/.korvex/archive"
cp "$work/job.zip" "$HOME/.korvex/archive/"
"$bin/korvex-fakejob" "$work/jobs" job1 >"$work/fakejob.out" 2>&1 &
job_pid=$!
for _ in $(seq 1 300); do grep -q '^ready ' "$work/fakejob.out" && break; sleep 0.1; done
start_viewer live "$defaults" --liveview "$work/jobs/runinfo/job1"
url="$(viewer_url "$work/live.out")"
extracted live "$url"; check "live: the stored archive is extracted" $? "$(cat "$work/live.out")"
ends_cleanly live HUP no-bye
kill -INT "$job_pid"; wait "$job_pid"; job_pid=""

# nohup: the hang-up stays ignored, and the viewer serves on until it is stopped.
start_viewer nohup "--default-signal=QUIT,INT,TERM --ignore-signal=HUP" "$work/job.zip"
url="$(viewer_url "$work/nohup.out")"
extracted nohup "$url"; check "nohup: the archive is extracted" $? "$(cat "$work/nohup.out")"
ignored="$(awk '/^SigIgn:/ { print $2 }' "/proc/$server_pid/status")"
(( 16#${ignored:-0} & 1 )); check "nohup: SIGHUP is still ignored while serving" $? "SigIgn $ignored"
kill -HUP "$server_pid"
status="$(curl -sS -o /dev/null -w '%{http_code}' --max-time 20 "${url}private/v1/standalone/results")"
[ "$status" = 200 ]; check "nohup: serves after a hang-up" $? "status $status"
ends_cleanly nohup INT bye

# A console that goes away (the reader of `| tee` ended): the viewer's output goes into a pipe
# whose reader ends. The lines written after that (a warning, "Bye...") are dropped, the viewer
# serves on, and a stop still ends it through the clean-up with status 0. The browser it starts
# gets SIGPIPE's default back.
mkfifo "$work/console.pipe"
cat "$work/console.pipe" >"$work/console.out" &
reader_pid=$!
printf '#!/bin/sh\ngrep "^SigIgn:" /proc/$$/status >"%s"\n' "$work/browser.sigign" >"$work/browser"
chmod +x "$work/browser"
mkdir -p "$work/console"
# shellcheck disable=SC2086  # the options are words
env $defaults BROWSER="$work/browser" TMPDIR="$work/console" "$korvex" logs view "$work/job.zip" --host 127.0.0.1 \
  --port 0 >"$work/console.pipe" 2>&1 &
server_pid=$!
url="$(viewer_url "$work/console.out")"
extracted console "$url"; check "console: the archive is extracted" $? "$(cat "$work/console.out")"
kill "$reader_pid"; wait "$reader_pid"
# A refused Host is told on the console: the first line into the closed pipe.
curl -sS -o /dev/null --max-time 20 -H 'Host: elsewhere.example' "${url}private/v1/standalone/results"
status="$(curl -sS -o /dev/null -w '%{http_code}' --max-time 20 "${url}private/v1/standalone/results")"
[ "$status" = 200 ]; check "console: serves on after its console went away" $? "status $status"
ends_cleanly console INT no-bye
for _ in $(seq 1 300); do [ -s "$work/browser.sigign" ] && break; sleep 0.1; done
ignored="$(awk '{ print $2 }' "$work/browser.sigign" 2>/dev/null)"
[ -n "$ignored" ] && ! (( 16#$ignored & 1 << 12 )); check "console: the browser gets SIGPIPE's default" $? "SigIgn ${ignored:-none}"

# Start-up: a stop signal while the service registers thousands of stored archives (making an
# extraction directory each) ends it through the clean-up as well. It goes as soon as the first
# extraction directory exists.
python3 -c '
import os, sys, zipfile
os.makedirs(sys.argv[1])
for i in range(3000):
    with zipfile.ZipFile(f"{sys.argv[1]}/job{i:04}.zip", "w") as z:
        z.writestr("TaskLog.main", f"{i}\n")
' "$work/many/.korvex/archive"
start_viewer startup "$defaults HOME=$work/many"
deadline=$((SECONDS + 30))
until compgen -G "$work/startup/korvex.logviewer.*" >/dev/null; do
  kill -0 "$server_pid" 2>/dev/null && [ $SECONDS -lt $deadline ] || break
done
ends_cleanly startup INT bye

# Before serving: a stop signal from the viewer's first instruction on ends it as serving ends,
# without a URL, a core file (core dumps are on: SIGQUIT's default leaves one) or an extraction
# directory, SIGINT too when inherited as ignored (a background job of a script). The signal
# comes while the viewer waits to read its configuration, a FIFO, before its search of the
# stored archives the configuration names. A hang-up ignored from the start (nohup) stays
# ignored there too, and the browser the viewer then starts gets the signals' defaults.
ulimit -c "$(ulimit -H -c)"
# The browser script reads its status as itself (exec): a shell blocks signals while it forks.
printf '#!/bin/sh\nexec grep "^Sig\\(Ign\\|Blk\\):" /proc/self/status >"%s"\n' "$work/early-browser.sig" >"$work/early-browser"
chmod +x "$work/early-browser"

# stop_before_serving RUN SIGNAL SIGNAL_OPTIONS [ARGS...]: starts `korvex logs view ARGS` as
# start_viewer does, but with its configuration on a FIFO; sends SIGNAL once the viewer has opened
# it, then hands it the configuration.
stop_before_serving() {
  local run="$1" signal="$2" options="$3" fifo="$work/$1.config"
  shift 3
  mkfifo "$fifo"
  # Open for writing from now on: the viewer's open returns at once, its read waits for the text.
  exec 3<>"$fifo"
  start_viewer "$run" "$options KORVEX_CONFIG=$fifo BROWSER=$work/early-browser" "$@" 3>&-
  local deadline=$((SECONDS + 30)) opened=1 program
  program="$(readlink -f "$korvex")"
  # The viewer itself, not the shell that starts it: that one holds a copy of descriptor 3 (kept
  # aside while the function runs) until it execs, and a signal to it never reaches the viewer.
  while [ $opened -ne 0 ] && [ $SECONDS -lt $deadline ] && kill -0 "$server_pid" 2>/dev/null; do
    if [ "$(readlink "/proc/$server_pid/exe")" = "$program" ]; then
      for fd in /proc/"$server_pid"/fd/*; do [ "$(readlink "$fd")" = "$fifo" ] && opened=0; done
    fi
    [ $opened -eq 0 ] || sleep 0.05
  done
  check "$run: opens its configuration" $opened "$(cat "$work/$run.out")"
  kill -"$signal" "$server_pid" 2>/dev/null
  printf 'runvane:\n  runinfo.archive: %s\n' "$work/many/.korvex/archive" >&3
  exec 3>&-
}

# Each case: run | signal | env's signal options.
early_cases=(
  "early-INT|INT|$defaults"
  "early-TERM|TERM|$defaults"
  "early-HUP|HUP|$defaults"
  "early-QUIT|QUIT|$defaults"
  "early-INT-ignored|INT|--default-signal=HUP,QUIT,TERM --ignore-signal=INT"
)
for case in "${early_cases[@]}"; do
  IFS='|' read -r run signal options <<<"$case"
  stop_before_serving "$run" "$signal" "$options"
  ended_cleanly "$run" "$signal" bye
  ! grep -q '^View at:' "$work/$run.out"; check "$run: prints no URL" $? "$(cat "$work/$run.out")"
  core="$(find "$work/$run" -maxdepth 1 -name 'core*')"
  [ -z "$core" ]; check "$run: leaves no core file" $? "$core"
done

stop_before_serving early-nohup HUP "--default-signal=QUIT,INT,TERM --ignore-signal=HUP" "$work/job.zip"
url="$(viewer_url "$work/early-nohup.out")"
status="$(curl -sS -o /dev/null -w '%{http_code}' --max-time 20 "${url}private/v1/standalone/results")"
[ "$status" = 200 ]; check "early-nohup: serves after a hang-up" $? "status $status; $(cat "$work/early-nohup.out")"
for _ in $(seq 1 300); do [ -s "$work/early-browser.sig" ] && break; sleep 0.1; done
# SIGHUP, SIGINT, SIGQUIT, SIGPIPE and SIGTERM (bits 0, 1, 2, 12, 14) at their defaults; none blocked.
ignored="$(awk '/^SigIgn:/ { print $2 }' "$work/early-browser.sig" 2>/dev/null)"
blocked="$(awk '/^SigBlk:/ { print $2 }' "$work/early-browser.sig" 2>/dev/null)"
[ -n "$ignored" ] && ! (( 16#$ignored & 16#5007 )) && ! (( 16#${blocked:-1} ))
check "early-nohup: the browser gets the signals' defaults, none blocked" $? "SigIgn ${ignored:-none}, SigBlk ${blocked:-none}"
ends_cleanly early-nohup INT bye

# After the clean-up: signals while "Bye..." is being written and after it change nothing.
python3 "$(dirname "$0")/lib/after_bye.py" "$korvex" "$work/job.zip" "$work/after-bye" || failures=$((failures + 1))

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
