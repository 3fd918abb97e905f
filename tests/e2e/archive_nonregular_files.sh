#!/usr/bin/env bash
# Files of an archive's directory that are no regular files (a FIFO, a Unix socket, as a
# directory the user names for extraction may hold) are never waited on: each file route answers
# 400 "Not a regular file - NAME" at once, a section or command log read from a FIFO its usual
# failure, the workers stay free for the next request and Ctrl-C ends the viewer. A file's name
# with a trailing "/" or "/." names a directory: not found, as a missing file.
#   tests/e2e/archive_nonregular_files.sh BIN_DIR   (exit 77: skipped, nothing of it can run here)
set -uo pipefail
bin="${1:?usage: archive_nonregular_files.sh BIN_DIR}"
korvex="$bin/korvex"
root="$(cd "$(dirname "$0")/../.." && pwd)"
[ -x "$korvex" ] || { echo "skipped: $korvex is not built"; exit 77; }
command -v curl >/dev/null || { echo "skipped: curl is missing"; exit 77; }

source "$(dirname "$0")/lib/isolated_run.sh"

demo="$work/demo.zip"
python3 "$root/scripts/make-demo" "$demo" >/dev/null || { echo "FAIL: make-demo"; exit 1; }

"$korvex" logs view "$demo" --no-browser --host 127.0.0.1 --port 0 >"$work/viewer.out" 2>&1 &
server_pid=$!
url="$(viewer_url "$work/viewer.out")"
[ -n "$url" ] || { echo "FAIL: the viewer did not start"; cat "$work/viewer.out"; exit 1; }
api="${url}private/v1/standalone/results/LOG0000001"

# ask NAME URL: the answer's status in $work/NAME.status and body in $work/NAME.body. A request
# that waits on a file runs into the deadline (status 000).
ask() {
  curl -sS --path-as-is --max-time 30 -o "$work/$1.body" -w '%{http_code}' "$2" </dev/null >"$work/$1.status" 2>"$work/$1.err"
}
# answered NAME STATUS DETAIL: the answer NAME has that status and {"detail": DETAIL}.
answered() {
  local status detail
  status="$(cat "$work/$1.status")"
  detail="$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["detail"])' "$work/$1.body" 2>/dev/null)"
  [ "$status" = "$2" ] && [ "$detail" = "$3" ]
  check "$1 answers $2 \"$3\"" $? "status $status, $(head -c 300 "$work/$1.body" 2>/dev/null) $(cat "$work/$1.err")"
}

# Extracted and parsed, section 13's commands found; then the directory gets its odd files.
ask result "$api" && ask env "$api/files/env.txt" && ask commands "$api/sections/13/commands"
command="$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))[0]["execute_id"])' "$work/commands.body")"
[ "$(cat "$work/result.status" "$work/env.status" "$work/commands.status")" = "200200200" ] && [ -n "$command" ]
check "the result, a file and a section's commands answer" $? "$(cat "$work"/{result,env,commands}.status)"
dir=""
for found in "$TMPDIR"/korvex.logviewer."$server_pid".*; do [ -f "$found/env.txt" ] && dir="$found"; done
[ -n "$dir" ] || { echo "FAIL: no extraction directory in $TMPDIR"; ls -la "$TMPDIR"; exit 1; }
mkfifo "$dir/pipe.html"
python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$dir/socket.html"
# Section 13's log file too.
rm "$dir/TaskLog.Task-2" && mkfifo "$dir/TaskLog.Task-2"

# Every file route on the socket, and the FIFO's routes that never waited on it (its others are
# asked below, all at once); a trailing "/" or "/." names a directory, where the file is not found.
while read -r what status path detail; do ask "$what" "$path"; answered "$what" "$status" "$detail"; done <<EOF
files_socket 400 $api/files/socket.html Not a regular file - socket.html
raw_socket 400 $api/files/socket.html?raw=true Not a regular file - socket.html
filelines_socket 400 $api/filelines/socket.html Not a regular file - socket.html
download_socket 400 $api/download/socket.html Not a regular file - $dir/socket.html
archive_socket 400 ${url}results/LOG0000001/archive/socket.html Not a regular file - socket.html
download_pipe 400 $api/download/pipe.html Not a regular file - $dir/pipe.html
archive_pipe 400 ${url}results/LOG0000001/archive/pipe.html Not a regular file - pipe.html
slash 404 $api/files/env.txt/ Failed to read file - env.txt/
slash_dot_raw 404 $api/files/env.txt/.?raw=true Failed to read file - env.txt/.
lines_slash 404 $api/filelines/env.txt/ Failed to read file - env.txt/
download_slash 404 $api/download/env.txt/ File not found - $dir/env.txt/
download_slash_dot 404 $api/download/env.txt/. File not found - $dir/env.txt/
EOF

# More requests at once than there are workers, each of which would wait on the FIFO for good.
pids=()
for round in 1 2 3; do
  for route in "files/pipe.html" "files/pipe.html?raw=true" "filelines/pipe.html"; do
    ask "${route//[\/?=]/_}.$round" "$api/$route" &
    pids+=($!)
  done
done
for page in log logline first_error "commands/$command/log"; do
  ask "section_${page%%/*}" "$api/sections/13/$page" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done
for round in 1 2 3; do
  answered "files_pipe.html.$round" 400 "Not a regular file - pipe.html"
  answered "files_pipe.html_raw_true.$round" 400 "Not a regular file - pipe.html"
  answered "filelines_pipe.html.$round" 400 "Not a regular file - pipe.html"
done
for page in log logline first_error; do answered "section_$page" 404 "Section 13 log reading got exceptions"; done
# A command's log fails as the command (its section's scan) or as its read, as the scan kept
# from before is still there or not.
if [ "$(cat "$work/section_commands.status")" = 404 ]; then
  answered section_commands 404 "Command log reading got exception."
else
  answered section_commands 500 "Invalid command - $command, command could not be read."
fi

# The workers are free: a regular file answers as before.
ask env_after "$api/files/env.txt?raw=true"
[ "$(cat "$work/env_after.status")" = 200 ]
check "files/env.txt still answers" $? "status $(cat "$work/env_after.status") $(cat "$work/env_after.err")"

# Ctrl-C ends it at once, with nothing waiting on a file.
kill -INT "$server_pid"
for _ in $(seq 1 200); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$server_pid" 2>/dev/null; then
  check "Ctrl-C ends the viewer within 20 s" 1 "$(tail -n5 "$work/viewer.out")"
else
  wait "$server_pid"; rc=$?; server_pid=""
  check "Ctrl-C ends the viewer with status 0" $rc "status $rc; $(tail -n5 "$work/viewer.out")"
fi

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
