# Sourced first by the shell end-to-end tests that mount file systems: runs the test again in a
# mount namespace of its own (and a user namespace where it is not root), so what it mounts goes
# with it, whatever way it ends. Exits 77 (skipped) where no such namespace may be made.
if [ -z "${KORVEX_TEST_MOUNT_NS:-}" ]; then
  namespace=(unshare -m)
  [ "$(id -u)" -eq 0 ] || namespace=(unshare -rm)
  "${namespace[@]}" true 2>/dev/null || { echo "skipped: '${namespace[*]}' is not allowed here"; exit 77; }
  KORVEX_TEST_MOUNT_NS=1 exec "${namespace[@]}" bash "$0" "$@"
fi
