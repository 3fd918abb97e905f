#!/usr/bin/env bash
# The viewer knows the extraction directories it made as its own on every file system, also once
# the kernel has forgotten them (a directory nobody holds open is evicted from the inode cache
# under memory pressure; dropping the caches does it at once). With TMPDIR on the file system of
# the test's own directory, on tmpfs, on overlayfs, and on bindfs (FUSE) as it is and showing
# every mode as others may read: of 50 stored archives 40 are opened, the caches dropped, 5 more
# opened, the caches dropped, and the first 20 opened again. Every answer is right, nothing is
# said of a removal, no archive gets a second directory, and Ctrl-C leaves nothing behind.
#   tests/e2e/dirs_known_every_fs.sh BIN_DIR   (exit 77: skipped, it needs root, a mount
#                                               namespace and a writable drop_caches)
set -uo pipefail
bin="${1:?usage: dirs_known_every_fs.sh BIN_DIR}"
korvex="$bin/korvex"
root="$(cd "$(dirname "$0")/../.." && pwd)"
[ -x "$korvex" ] || { echo "skipped: $korvex is not built"; exit 77; }

# The mounts live in a mount namespace of the test's own, so none outlives it.
if [ -z "${KORVEX_TEST_NAMESPACE:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "skipped: mounting and dropping the caches need root"; exit 77; }
  [ -w /proc/sys/vm/drop_caches ] || { echo "skipped: /proc/sys/vm/drop_caches is not writable"; exit 77; }
  unshare -m --propagation private true 2>/dev/null || { echo "skipped: no mount namespace can be made here"; exit 77; }
  KORVEX_TEST_NAMESPACE=1 exec unshare -m --propagation private bash "$0" "$@"
fi

source "$(dirname "$0")/lib/isolated_run.sh"
source "$(dirname "$0")/lib/mounts.sh"

python3 "$root/scripts/make-demo" "$work/demo.zip" >/dev/null || { echo "FAIL: make-demo"; exit 1; }
store="$HOME/.korvex/archive"
mkdir -p "$store"
for i in $(seq -w 1 50); do ln "$work/demo.zip" "$store/job$i.zip"; done

drop_caches() { sync; echo 2 >/proc/sys/vm/drop_caches; }

ran=0
# serve NAME DIR: the 50 archives served with TMPDIR=DIR and opened as above.
serve() {
  local name="$1" dir="$2" out="$work/${1//[^A-Za-z0-9]/_}.out" url api dirs
  "$korvex" logs view --no-browser --host 127.0.0.1 --port 0 >"$out" 2>&1 &
  server_pid=$!
  url="$(viewer_url "$out" 120)"
  [ -n "$url" ] || { check "$name: the viewer starts" 1 "$(tail -n5 "$out")"; return; }
  api="${url}private/v1/standalone"
  ran=$((ran + 1))
  python3 "$root/tests/e2e/lib/read_archives.py" "$api" $(seq 2 40)
  check "$name: 40 archives opened read right" $?
  drop_caches
  python3 "$root/tests/e2e/lib/read_archives.py" "$api" $(seq 41 45)
  check "$name: the caches dropped, 5 more read right" $?
  drop_caches
  python3 "$root/tests/e2e/lib/read_archives.py" "$api" $(seq 2 20)
  check "$name: the caches dropped, the first 20 read right again" $?
  ! grep -q "removed" "$out"; check "$name: nothing is said of a removal" $? "$(grep removed "$out")"
  dirs="$(find "$dir" -mindepth 1 -maxdepth 1 -name "korvex.logviewer.$server_pid.*" | wc -l)"
  [ "$dirs" -eq 50 ]; check "$name: one directory an archive" $? "$dirs directories"
  stop_checked "$name: " "$out" "$dir"
}

export TMPDIR
TMPDIR="$work/tmp"
serve "the test's own file system ($(stat -f -c %T "$TMPDIR"))" "$TMPDIR"

mkdir -p "$work/tmpfs"
if mount -t tmpfs none "$work/tmpfs"; then
  mounts+=("$work/tmpfs")
  TMPDIR="$work/tmpfs"
  serve tmpfs "$TMPDIR"
else
  echo "skipped: tmpfs cannot be mounted here"
fi

mkdir -p "$work/lower" "$work/upper" "$work/ovl-work" "$work/overlay"
if mount -t overlay overlay -o "lowerdir=$work/lower,upperdir=$work/upper,workdir=$work/ovl-work" "$work/overlay"; then
  mounts+=("$work/overlay")
  TMPDIR="$work/overlay"
  serve overlayfs "$TMPDIR"
else
  echo "skipped: overlayfs cannot be mounted here"
fi

for shown in "" "--perms=a+rX"; do
  name="bindfs${shown:+ $shown}"
  real="$work/real${shown:+-perms}" mnt="$work/bindfs${shown:+-perms}"
  # shellcheck disable=SC2086  # the options are words
  bindfs_at "$real" "$mnt" $shown || break
  TMPDIR="$mnt"
  serve "$name" "$TMPDIR"
  [ -z "$(ls -A "$real")" ]; check "$name: nothing is left on the file system below" $? "$(ls -A "$real" | head -n3)"
done
TMPDIR="$work/tmp"

[ "$ran" -gt 0 ] || { echo "skipped: nothing of it can run here"; exit 77; }
[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
