# Sourced by the shell end-to-end tests that serve from a file system of their own (after
# isolated_run.sh): `mounts` lists what they mounted, unmounted by `unmount_all` and at exit.
mounts=()
unmount_all() {
  for mnt in "${mounts[@]}"; do
    fusermount3 -u "$mnt" 2>/dev/null || fusermount -u "$mnt" 2>/dev/null || umount "$mnt" 2>/dev/null
  done
  mounts=()
}
trap 'unmount_all; cleanup' EXIT

# bindfs_at REAL MNT [OPTION...]: REAL shown at MNT through bindfs (FUSE) with OPTIONs, both made
# when missing. Fails, saying why on stdout as a skip, where bindfs or /dev/fuse is missing or
# it cannot mount.
bindfs_at() {
  local real="$1" mnt="$2"
  shift 2
  if ! command -v bindfs >/dev/null || [ ! -c /dev/fuse ]; then
    echo "skipped: bindfs or /dev/fuse is missing (the runs on FUSE)"
    return 1
  fi
  mkdir -p "$real" "$mnt"
  if ! bindfs "$@" "$real" "$mnt" 2>"$work/bindfs.err"; then
    echo "skipped: bindfs cannot mount here: $(cat "$work/bindfs.err")"
    return 1
  fi
  mounts+=("$mnt")
}
