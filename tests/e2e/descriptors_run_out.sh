#!/usr/bin/env bash
# Descriptors run out under load: under a limit of 100 open files (soft and hard), 64 clients ask
# for pages of 300 stored archives for 25 s. Opens fail meanwhile, and requests with them, but
# nothing is taken as removed, no answer of 200 is wrong (an empty job, another archive's page)
# and the results list always answers (an archive that could not be read then is listed errored).
# Afterwards every archive reads right, the list shows all of them completed, and Ctrl-C leaves
# nothing behind.
#   tests/e2e/descriptors_run_out.sh BIN_DIR   (exit 77: skipped, the binary is not built)
set -uo pipefail
bin="${1:?usage: descriptors_run_out.sh BIN_DIR}"
korvex="$bin/korvex"
root="$(cd "$(dirname "$0")/../.." && pwd)"
[ -x "$korvex" ] || { echo "skipped: $korvex is not built"; exit 77; }
source "$(dirname "$0")/lib/isolated_run.sh"

python3 "$root/scripts/make-demo" "$work/demo.zip" >/dev/null || { echo "FAIL: make-demo"; exit 1; }
store="$HOME/.korvex/archive"
mkdir -p "$store"
for i in $(seq -w 1 300); do ln "$work/demo.zip" "$store/job$i.zip"; done

(ulimit -n 100 && exec "$korvex" logs view --no-browser --host 127.0.0.1 --port 0) >"$work/view.out" 2>&1 &
server_pid=$!
url="$(viewer_url "$work/view.out" 120)"
[ -n "$url" ] || { echo "FAIL: the viewer did not start: $(tail -n5 "$work/view.out")"; exit 1; }
api="${url}private/v1/standalone"

python3 "$root/tests/e2e/lib/clients.py" "$api" 300 64 25
check "64 clients over 300 archives: no answer of 200 is wrong, the list always answers" $?
python3 "$root/tests/e2e/lib/read_archives.py" "$api" $(seq 2 300)
check "afterwards every archive reads right" $?
listed="$(curl -sS --max-time 120 "$api/results?offset=0&limit=300" |
  python3 -c 'import json, sys; rows = json.load(sys.stdin)["results"]; print(len(rows), sum(r["status"] == "completed" and r.get("result_format") == "yaml" for r in rows))')"
[ "$listed" = "300 300" ]; check "afterwards the list shows all 300 completed" $? "$listed (rows, completed)"
! grep -q "removed" "$work/view.out"; check "nothing is said of a removal" $? "$(grep removed "$work/view.out" | head -n3)"

stop_checked "" "$work/view.out" "$TMPDIR"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
