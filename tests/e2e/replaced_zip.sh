#!/usr/bin/env bash
# A file lost from an extraction comes back only from the zip file that was extracted. The demo
# is served and its env.txt read; then another zip file, whose env.txt says something else, is
# moved to the archive's path. With env.txt deleted from the extraction directory before each, the
# file page, the download and the line page of env.txt each answer 404 and serve nothing of the
# other zip file, whose text never lands in the extraction directory.
#   tests/e2e/replaced_zip.sh BIN_DIR   (exit 77: skipped, the binary is not built)
set -uo pipefail
bin="${1:?usage: replaced_zip.sh BIN_DIR}"
korvex="$bin/korvex"
root="$(cd "$(dirname "$0")/../.." && pwd)"
[ -x "$korvex" ] || { echo "skipped: $korvex is not built"; exit 77; }
source "$(dirname "$0")/lib/isolated_run.sh"

job="$work/job.zip"
python3 "$root/scripts/make-demo" "$job" >/dev/null || { echo "FAIL: make-demo"; exit 1; }
other_text="an env.txt of another job: korvex-replaced-zip-other"
python3 - "$job" "$work/other.zip" "$other_text" <<'EOF' || { echo "FAIL: writing other.zip"; exit 1; }
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as source, zipfile.ZipFile(sys.argv[2], "w") as other:
    for name in source.namelist():
        other.writestr(name, sys.argv[3] + "\n" if name == "env.txt" else source.read(name))
EOF

"$korvex" logs view "$job" --no-browser --host 127.0.0.1 --port 0 >"$work/view.out" 2>&1 &
server_pid=$!
url="$(viewer_url "$work/view.out")"
[ -n "$url" ] || { echo "FAIL: the viewer did not start: $(cat "$work/view.out")"; exit 1; }
base="${url}private/v1/standalone/results/LOG0000001"
routes=("files/env.txt?raw=true" "download/env.txt" "filelines/env.txt")
ask() {  # ask NAME N: route N of `routes`, its status in NAME.N.status and its body in NAME.N
  curl -sS -o "$work/$1.$2" -w '%{http_code}' --max-time 60 "$base/${routes[$2]}" >"$work/$1.$2.status"
}

own_text="$(unzip -p "$job" env.txt | head -n1)"
for n in "${!routes[@]}"; do
  ask before "$n"
  [ "$(cat "$work/before.$n.status")" = 200 ] && grep -qF "$own_text" "$work/before.$n"
  check "${routes[$n]} answers env.txt" $? "$(cat "$work/before.$n.status") $(head -c 200 "$work/before.$n")"
done
dir="$(find "$TMPDIR" -mindepth 1 -maxdepth 1 -type d -name "korvex.logviewer.$server_pid.*")"
[ -f "$dir/env.txt" ]; check "env.txt is in the extraction directory" $? "$dir"

# Each route on its own: env.txt deleted before each, so that none reads what another brought.
mv "$work/other.zip" "$job"
for n in "${!routes[@]}"; do
  rm -f "$dir/env.txt"
  ask after "$n"
  status="$(cat "$work/after.$n.status")"
  ! grep -qF "$other_text" "$work/after.$n"
  check "another zip file at its path: ${routes[$n]} serves nothing of it" $? "$status $(head -c 200 "$work/after.$n")"
  [ "$status" = 404 ]; check "another zip file at its path: ${routes[$n]} answers 404" $? "$status $(head -c 200 "$work/after.$n")"
  ! grep -rqF "$other_text" "$dir"
  check "another zip file at its path: after ${routes[$n]}, its text is nowhere in the extraction directory" $? "$(grep -rlF "$other_text" "$dir")"
done

stop_checked "" "$work/view.out" "$TMPDIR"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
