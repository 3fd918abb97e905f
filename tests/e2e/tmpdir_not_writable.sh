#!/usr/bin/env bash
# A temporary directory the viewer cannot make its directories in (TMPDIR on a read-only file
# system, or one the user may not write; TMP when TMPDIR is empty) is told before the viewer
# says where it serves: "TMPDIR=/x: not writable (Read-only file system)", exit status 1, no URL.
#   tests/e2e/tmpdir_not_writable.sh BIN_DIR      (exit 77: skipped, the binary is not built, or
#                                                   neither a mount nor another user is at hand)
set -uo pipefail
bin="${1:?usage: tmpdir_not_writable.sh BIN_DIR}"
korvex="$bin/korvex"
root="$(cd "$(dirname "$0")/../.." && pwd)"
[ -x "$korvex" ] || { echo "skipped: $korvex is not built"; exit 77; }
korvex="$(cd "$bin" && pwd)/korvex"

source "$(dirname "$0")/lib/isolated_run.sh"
python3 "$root/scripts/make-demo" "$work/demo.zip" >/dev/null || { echo "FAIL: make-demo"; exit 1; }
ran=0

# refused NAME EXPECTED COMMAND...: runs COMMAND (a viewer of the demo archive) and checks that it
# says EXPECTED, exits 1 and prints no URL.
refused() {
  local name="$1" expected="$2" out rc
  shift 2
  out="$(timeout 60 "$@" 2>&1)"; rc=$?
  [[ "$out" == *"Error: $expected"* ]]; check "$name: says so" $? "$out"
  [ $rc -eq 1 ]; check "$name: exit status 1" $? "status $rc"
  [[ "$out" != *"View at:"* ]]; check "$name: prints no URL" $? "$out"
  ran=$((ran + 1))
}

view=(logs view "$work/demo.zip" --no-browser --host 127.0.0.1 --port 0)

# A read-only tmpfs, mounted in a mount namespace of the viewer's own (and a user namespace where
# the test is not root): it goes away with the viewer.
namespace=(unshare -m)
[ "$(id -u)" -eq 0 ] || namespace=(unshare -rm)
readonly_dir="$work/read-only"
mkdir "$readonly_dir"
if "${namespace[@]}" mount -t tmpfs -o ro,size=1m tmpfs "$readonly_dir" 2>"$work/mount.err"; then
  mounted=("${namespace[@]}" sh -c 'mount -t tmpfs -o ro,size=1m tmpfs "$1" && shift && exec "$@"' sh "$readonly_dir")
  refused "read-only TMPDIR" "TMPDIR=$readonly_dir: not writable (Read-only file system)" \
    "${mounted[@]}" env TMPDIR="$readonly_dir" "$korvex" "${view[@]}"
  refused "read-only TMP, TMPDIR empty" "TMP=$readonly_dir: not writable (Read-only file system)" \
    "${mounted[@]}" env TMPDIR= TMP="$readonly_dir" "$korvex" "${view[@]}"
else
  echo "skipped: read-only TMPDIR: cannot mount a tmpfs: $(cat "$work/mount.err")"
fi

# A directory the user may not write: root may write anywhere, so as root the viewer runs as
# nobody (the archive, the configuration's place and the directory reachable for it), from a copy
# in the scratch directory: the build tree may lie in a directory that only root may enter (a
# clone below /root or `mktemp -d`). It stops before it serves, so no web application goes beside
# the copy. The probe starts it the way the case does.
denied="$work/denied"
mkdir -m 0555 "$denied"
as_user=(env)
user_korvex="$korvex"
if [ "$(id -u)" -eq 0 ]; then
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups env)
  mkdir -m 0755 "$work/bin"
  user_korvex="$work/bin/korvex"
  cp "$korvex" "$user_korvex"
  chmod 0711 "$work"
  chmod 0644 "$work/demo.zip"
fi
if probe="$("${as_user[@]}" "$user_korvex" logs list 2>&1)"; then
  refused "TMPDIR not writable for the user" "TMPDIR=$denied: not writable (Permission denied)" \
    "${as_user[@]}" TMPDIR="$denied" "$user_korvex" "${view[@]}"
else
  echo "skipped: TMPDIR not writable for the user: ${as_user[*]} cannot run $user_korvex: $probe"
fi

[ "$ran" -gt 0 ] || { echo "skipped: no case could run here"; exit 77; }
[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
