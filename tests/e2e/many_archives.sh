#!/usr/bin/env bash
# The viewer's open descriptors follow what is in use, not how many archives are stored or have
# been opened. Under a limit of 1,024 open files (soft and hard, the usual default):
#   - with 30,000 stored archives it starts and serves; the first, a middle and the last archive
#     read right;
#   - with 1,500 stored archives, each opened one after another (its result and a section log)
#     reads right while fewer than 300 descriptors are open at any time, and the first reads right
#     again at the end;
#   - Ctrl-C leaves no directory of its own behind.
#   tests/e2e/many_archives.sh BIN_DIR   (exit 77: skipped, the binary is not built)
set -uo pipefail
bin="${1:?usage: many_archives.sh BIN_DIR}"
korvex="$bin/korvex"
root="$(cd "$(dirname "$0")/../.." && pwd)"
[ -x "$korvex" ] || { echo "skipped: $korvex is not built"; exit 77; }
source "$(dirname "$0")/lib/isolated_run.sh"

python3 "$root/scripts/make-demo" "$work/demo.zip" >/dev/null || { echo "FAIL: make-demo"; exit 1; }
# store COUNT: COUNT archives (links to the demo archive) in a home of their own.
store() {
  python3 -c '
import os, sys
store = os.path.join(sys.argv[1], ".korvex", "archive")
os.makedirs(store)
for i in range(int(sys.argv[3])):
    os.link(sys.argv[2], os.path.join(store, f"job{i:05}.zip"))
' "$work/home$1" "$work/demo.zip" "$1"
}

url="" api=""
start_viewer() {  # start_viewer COUNT: the viewer of COUNT stored archives, at most 1,024 files open
  (ulimit -n 1024 && HOME="$work/home$1" exec "$korvex" logs view --no-browser --host 127.0.0.1 --port 0) \
    >"$work/view$1.out" 2>&1 &
  server_pid=$!
  # Thousands of extraction directories are made first: a sanitized build on a busy machine
  # takes minutes.
  url="$(viewer_url "$work/view$1.out" 600)"
  api="${url}private/v1/standalone"
  [ -n "$url" ]; check "$1 stored: the viewer starts" $? "$(tail -n5 "$work/view$1.out")"
}
stop_viewer() {  # stop_viewer COUNT: Ctrl-C; it exits 0 and leaves no directory of its own
  local pid=$server_pid rc left
  kill -INT "$pid"; wait "$pid"; rc=$?; server_pid=""
  check "$1 stored: Ctrl-C exits 0" $rc "status $rc; $(tail -n5 "$work/view$1.out")"
  left="$(find "$TMPDIR" -mindepth 1 -maxdepth 1 -name "korvex.logviewer.$pid.*" | head -n3)"
  [ -z "$left" ]; check "$1 stored: no directory is left" $? "$left"
}
# read_archives IDS...: each archive's result and section log read as the first one's, fewer than
# 300 descriptors open at any time.
read_archives() { python3 "$root/tests/e2e/lib/read_archives.py" "$api" --fds "$server_pid" 300 "$@"; }

# 30,000 stored: it starts, and the first, a middle and the last read right.
store 30000
start_viewer 30000
if [ -n "$url" ]; then
  read_archives 15000 30000
  check "30000 stored: the first, a middle and the last read right" $?
  stop_viewer 30000
fi
rm -rf "$work/home30000"

# 1,500 stored, every one opened in turn.
store 1500
start_viewer 1500
if [ -n "$url" ]; then
  read_archives $(seq 2 1500)
  check "1500 stored: each opened in turn reads right, with fewer than 300 descriptors open" $?
  stop_viewer 1500
fi

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
