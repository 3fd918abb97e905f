#!/usr/bin/env bash
# The viewer knows the extraction directories it made as its own on every file system, also once
# the kernel has forgotten them (a directory nobody holds open is evicted from the inode cache
# under memory pressure; dropping the caches does it at once). With TMPDIR on the file system of
# the test's own directory, on tmpfs, on overlayfs (its layers on one file system, then its lower
# layer on the test's and its upper one on a tmpfs, where a directory's inode number changes each
# time it is forgotten), and on bindfs (FUSE) as it is and showing every mode as others may read:
# of 50 stored archives 40 are opened, the caches dropped, 5 more opened, the caches dropped, and
# the first 20 opened again (on the two-layer overlay: 5 more and the first 20, then 21-40 again).
# Every answer is right, nothing is said of a removal, no archive gets a second directory, and
# Ctrl-C leaves nothing behind. The same on the two-layer overlay once an age-based clean-up has
# removed every directory's mark (20 archives opened, the marks removed, the caches dropped).
# And the other way round, on bindfs, where a directory made at a freed path often gets the inode
# number of the one removed: each extraction directory the viewer let go of is replaced by one of
# a user's (mode 0755, an env.txt of its own) and the caches dropped; on bindfs showing every mode
# as others may read, by one of another user's holding a copy of the viewer's mark. The viewer
# never serves the foreign env.txt, and Ctrl-C leaves every foreign directory as it was.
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

ran=0 name="" out="" api=""
# start NAME: the viewer serves the 50 archives with the TMPDIR set; its console in `out`, its API
# at `api`. False when it does not start.
start() {
  name="$1" out="$work/${1//[^A-Za-z0-9]/_}.out"
  "$korvex" logs view --no-browser --host 127.0.0.1 --port 0 >"$out" 2>&1 &
  server_pid=$!
  local url
  url="$(viewer_url "$out" 120)"
  [ -n "$url" ] || { check "$name: the viewer starts" 1 "$(tail -n5 "$out")"; return 1; }
  api="${url}private/v1/standalone"
  ran=$((ran + 1))
}

# dirs_of DIR [PID]: how many directories the viewer PID (server_pid) made in DIR.
dirs_of() { find "$1" -mindepth 1 -maxdepth 1 -name "korvex.logviewer.${2:-$server_pid}.*" | wc -l; }

# said_no_removal: the viewer's console tells of no removal.
said_no_removal() { ! grep -q "removed" "$out"; check "$name: nothing is said of a removal" $? "$(grep removed "$out")"; }

# read_round WHAT RANGE...: the archives of the RANGEs ("2-40", "41-45") read right.
read_round() {
  local what="$1" numbers=() range
  shift
  for range in "$@"; do mapfile -t -O "${#numbers[@]}" numbers < <(seq "${range%-*}" "${range#*-}"); done
  python3 "$root/tests/e2e/lib/read_archives.py" "$api" "${numbers[@]}"
  check "$name: $what read right" $?
}

# serve NAME DIR [SECOND THIRD]: the archives served with TMPDIR=DIR: 2-40 read, the caches
# dropped, the ranges of SECOND read ("41-45"), the caches dropped, those of THIRD ("2-20").
serve() {
  local dir="$2" second="${3:-41-45}" third="${4:-2-20}" dirs
  start "$1" || return
  read_round "40 archives opened" 2-40
  drop_caches
  # shellcheck disable=SC2086  # ranges are words
  read_round "the caches dropped, $second" $second
  drop_caches
  # shellcheck disable=SC2086
  read_round "the caches dropped, $third" $third
  said_no_removal
  dirs="$(dirs_of "$dir")"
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

# Layers on two file systems, as live systems and some containers mount them.
mkdir -p "$work/lower-root" "$work/ovl-tmpfs" "$work/overlay-split"
if mount -t tmpfs none "$work/ovl-tmpfs"; then
  mounts+=("$work/ovl-tmpfs")
  mkdir -p "$work/ovl-tmpfs/upper" "$work/ovl-tmpfs/work"
  layers="lowerdir=$work/lower-root,upperdir=$work/ovl-tmpfs/upper,workdir=$work/ovl-tmpfs/work"
  if mount -t overlay overlay -o "$layers" "$work/overlay-split"; then
    mounts=("$work/overlay-split" "${mounts[@]}")
    TMPDIR="$work/overlay-split"
    serve "overlayfs on two file systems" "$TMPDIR" "41-45 2-20" "21-40"
    if start "overlayfs on two file systems, the marks removed"; then
      read_round "20 archives opened" 2-20
      made="$(dirs_of "$TMPDIR")"
      find "$TMPDIR" -name .korvex-mark -delete
      drop_caches
      read_round "the marks removed and the caches dropped, the 20" 2-20
      said_no_removal
      [ "$(dirs_of "$TMPDIR")" -eq "$made" ]; check "$name: no directory made again" $? \
        "$(dirs_of "$TMPDIR") directories for $made"
      stop_checked "$name: " "$out" "$TMPDIR"
    fi
  else
    echo "skipped: overlayfs over two file systems cannot be mounted here"
  fi
else
  echo "skipped: tmpfs cannot be mounted here"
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

# replace_let_go DIR [USER]: each directory of the viewer's in DIR that it holds nothing in (no
# descriptor at it or below it) replaced by one with an env.txt naming it: the test's user's (mode
# 0755), or USER's holding a copy of the viewer's mark (mode 0700, as the viewer's); their paths
# in `foreign`.
foreign=()
replace_let_go() {
  local held=() fd d
  for fd in /proc/"$server_pid"/fd/*; do held+=("$(readlink "$fd")"); done
  for d in "$1"/korvex.logviewer."$server_pid".*; do
    [[ " ${held[*]} " == *" $d "* || " ${held[*]} " == *" $d/"* ]] && continue
    if [ -n "${2:-}" ]; then
      cp "$d/.korvex-mark" "$work/mark" && rm -rf "$d" && mkdir -m 0700 "$d" && cp "$work/mark" "$d/.korvex-mark" &&
        printf 'foreign %s\n' "${d##*/}" >"$d/env.txt" && chown -R "$2" "$d" && foreign+=("$d")
    else
      rm -rf "$d" && mkdir -m 0755 "$d" && printf 'foreign %s\n' "${d##*/}" >"$d/env.txt" && foreign+=("$d")
    fi
  done
}

for shown in "" "--perms=a+rX"; do
  owner="${shown:+nobody}"
  real="$work/real-foreign${shown:+-perms}" mnt="$work/bindfs-foreign${shown:+-perms}"
  # shellcheck disable=SC2086  # the options are words
  bindfs_at "$real" "$mnt" $shown || break
  TMPDIR="$mnt"
  start "bindfs${shown:+ $shown}, foreign directories${owner:+ of $owner with a copy of the mark}" || continue
  # The first ones opened are let go of once later ones are held, and their files closed.
  read_round "50 archives opened" 2-50
  foreign=()
  replace_let_go "$TMPDIR" "$owner"
  [ "${#foreign[@]}" -ge 10 ]; check "$name: ${#foreign[@]} directories let go of replaced" $?
  drop_caches
  served="" wrong=0
  for n in $(seq 1 50); do
    served="$(curl -sS --max-time 60 "$api/results/LOG$(printf %07d "$n")/files/env.txt?raw=true")"
    [[ "$served" == *TESTBED=tb-lab1* ]] || { wrong=$((wrong + 1)); echo "LOG$(printf %07d "$n"): $served"; }
  done
  [ "$wrong" -eq 0 ]; check "$name: every archive's own env.txt served, never a foreign one" $? "$wrong wrong"
  pid=$server_pid
  kill -INT "$pid"; wait "$pid"; rc=$?; server_pid=""
  check "$name: Ctrl-C exits 0" $rc "status $rc; $(tail -n5 "$out")"
  kept=0
  for d in "${foreign[@]}"; do
    [ "$(cat "$d/env.txt" 2>/dev/null)" = "foreign ${d##*/}" ] && kept=$((kept + 1))
  done
  [ "$kept" -eq "${#foreign[@]}" ]; check "$name: every foreign directory left as it was" $? \
    "$kept of ${#foreign[@]} left"
  left="$(dirs_of "$TMPDIR" "$pid")"
  [ "$left" -eq "${#foreign[@]}" ]; check "$name: nothing else is left" $? "$left directories for ${#foreign[@]}"
done

# FUSE answers a look at a directory removed while held open as for one that is gone: a held
# extraction directory that a clean-up removes is made again like any other. Only a file page is
# read, so that no file below it is kept open (which would keep it from going on FUSE).
if bindfs_at "$work/real-held" "$work/bindfs-held" && TMPDIR="$work/bindfs-held" &&
  start "bindfs, a held directory removed"; then
  env_page="$api/results/LOG0000003/files/env.txt?raw=true"
  curl -sS --max-time 60 -o /dev/null "$env_page"
  held_dir="$(find "$TMPDIR" -mindepth 2 -maxdepth 2 -name env.txt -printf '%h\n' | head -n1)"
  rm -rf "$held_dir"
  [ ! -e "$held_dir" ]; check "$name: the directory is gone" $?
  served="$(curl -sS --max-time 60 "$env_page")"
  [[ "$served" == *TESTBED=tb-lab1* ]]; check "$name: its file is served again" $? "$served"
  served="$(curl -sS --max-time 60 "$env_page")"
  [[ "$served" == *TESTBED=tb-lab1* ]]; check "$name: and again" $? "$served"
  stop_checked "$name: " "$out" "$TMPDIR"
fi
TMPDIR="$work/tmp"

[ "$ran" -gt 0 ] || { echo "skipped: nothing of it can run here"; exit 77; }
[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
