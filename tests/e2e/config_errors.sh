#!/usr/bin/env bash
# A configuration file that is wrong (not YAML, not a mapping, not UTF-8, a directory, endless,
# unreadable, a value of the wrong type or out of range) ends `korvex logs view ARCHIVE` with one
# line that names the file and what is wrong with it, status 1, before anything starts: no abort,
# no core file, no URL, no extraction directory. `logs view --help` and `logs list` need no
# configuration and work whatever it holds, a FIFO that nobody writes included.
#   tests/e2e/config_errors.sh BIN_DIR      (exit 77: skipped, the binary is not built)
set -uo pipefail
bin="${1:?usage: config_errors.sh BIN_DIR}"
[ -x "$bin/korvex" ] || { echo "skipped: $bin/korvex is not built"; exit 77; }
korvex="$(cd "$bin" && pwd)/korvex"
root="$(cd "$(dirname "$0")/../.." && pwd)"

source "$(dirname "$0")/lib/isolated_run.sh"
python3 "$root/scripts/make-demo" "$work/demo.zip" >/dev/null || { echo "FAIL: make-demo"; exit 1; }
# Core dumps on, into the working directory: an abort would leave one there.
ulimit -c "$(ulimit -H -c)"
mkdir "$work/cwd"
cd "$work/cwd" || exit 1

config="$work/korvex.yaml"
view=(logs view "$work/demo.zip" --no-browser --host 127.0.0.1 --port 0)

# refused NAME EXPECTED [COMMAND...]: runs the viewer (COMMAND, else `korvex ${view[@]}`) and checks
# that its output is the one line "Error: EXPECTED", that it exits 1, and that it left nothing.
refused() {
  local name="$1" expected="$2" out rc
  shift 2
  [ $# -gt 0 ] || set -- "$korvex" "${view[@]}"
  out="$(timeout 60 "$@" 2>&1)"; rc=$?
  [ "$out" = "Error: $expected" ]; check "$name: one line that says what is wrong" $? "$out"
  [ $rc -eq 1 ]; check "$name: exit status 1" $? "status $rc"
  local left
  left="$(find "$work/cwd" "$TMPDIR" -mindepth 1 | head -n3)"
  [ -z "$left" ]; check "$name: leaves nothing (no core, no directory)" $? "$left"
}

# A long value is cut where the message quotes it, between characters: 'a and 27 of 40 é fill
# 56 of the 57 bytes, the 57th starts another é.
e_acute=$'\xc3\xa9'
printf -v e40 "$e_acute%.0s" {1..40}
printf -v e27 "$e_acute%.0s" {1..27}

# Each case: name | the file's bytes (printf format) | what the line says. The command line names
# the host and the port: a wrong configured one is still an error.
cases=(
  "unclosed|runvane: [unclosed\n|Malformed configuration file $config: not valid YAML at line 2, column 1: while parsing a flow sequence: did not find expected ',' or ']'"
  "tab indent|logs:\n\tserver.port: 1\n|Malformed configuration file $config: not valid YAML at line 2, column 1: while scanning for the next token: found character that cannot start any token"
  "top-level list|- a\n- b\n|Configuration file $config: the top level must be a mapping of sections, not a list"
  "not UTF-8|logs:\n  browser: \"caf\xe9\"\n|Malformed configuration file $config: not valid UTF-8 at line 2, column 16"
  "port of text|logs:\n  server.port: abc\n|Configuration file $config: logs.server.port must be a whole number, not 'abc'"
  "host of a list|logs:\n  server:\n    host: [1, 2]\n|Configuration file $config: logs.server.host must be a text, not [1, 2]"
  "browser of a mapping|logs:\n  browser: {a: 1}\n|Configuration file $config: logs.browser must be a text, not {'a': 1}"
  "archive root of a list|runvane:\n  runinfo.archive: [1, 2]\n|Configuration file $config: runvane.runinfo.archive must be a text, not [1, 2]"
  "runvane of a number|runvane: 5\n|Configuration file $config: runvane must be a mapping of keys, not 5"
  "server of a number|logs:\n  server: 5\n|Configuration file $config: logs.server must be a mapping of keys, not 5"
  "runinfo of a number|runvane:\n  runinfo: 5\n|Configuration file $config: runvane.runinfo must be a mapping of keys, not 5"
  "port of 70000|logs:\n  server.port: 70000\n|Configuration file $config: logs.server.port must be a whole number from 0 to 65535, not 70000"
  "port of a long text|logs:\n  server.port: a$e40\n|Configuration file $config: logs.server.port must be a whole number, not 'a$e27..."
)
for case in "${cases[@]}"; do
  IFS='|' read -r name bytes expected <<<"$case"
  # shellcheck disable=SC2059  # the bytes are a format
  printf -- "$bytes" >"$config"
  refused "$name" "$expected"
  # What needs no configuration works with this one.
  out="$(timeout 60 "$korvex" logs view --help 2>&1)"; rc=$?
  [ $rc -eq 0 ] && [[ "$out" == *"Usage: korvex logs view [archive] [options]"* ]]
  check "$name: logs view --help prints its help" $? "status $rc: $out"
  out="$(timeout 60 "$korvex" logs list 2>&1)"; rc=$?
  [ $rc -eq 0 ] && [[ "$out" == *"Please use 'korvex logs view'"* ]]; check "$name: logs list works" $? "status $rc: $out"
done
# A wrong setting of the live view is told by the live viewer.
printf 'logs:\n  liveview.tails_total: many\n' >"$config"
mkdir -p "$work/runinfo/job"
refused "live limit of text" "Configuration file $config: logs.liveview.tails_total must be a positive whole number, not 'many'" \
  "$korvex" logs view --liveview "$work/runinfo/job" --no-browser --host 127.0.0.1 --port 0
printf 'logs:\n  liveview: 5\n' >"$config"
refused "live limits of a number" "Configuration file $config: logs.liveview must be a mapping of keys, not 5" \
  "$korvex" logs view --liveview "$work/runinfo/job" --no-browser --host 127.0.0.1 --port 0
# A port from the file alone is told as the file's, before anything starts (no "Logfile:" line).
printf 'logs:\n  server:\n    port: -1\n' >"$config"
refused "port of -1, the file's alone" "Configuration file $config: logs.server.port must be a whole number from 0 to 65535, not -1" \
  "$korvex" logs view "$work/demo.zip" --no-browser --host 127.0.0.1
rm -f "$config"

# What cannot be read, and why.
refused "a directory" "Cannot read configuration file $work: Is a directory" env KORVEX_CONFIG="$work" "$korvex" "${view[@]}"
refused "endless" "Cannot read configuration file /dev/zero: longer than 1 MiB: a configuration file holds a few settings" \
  env KORVEX_CONFIG=/dev/zero "$korvex" "${view[@]}"
head -c $((2 << 20)) /dev/zero | tr '\0' '#' >"$work/long.yaml"
refused "2 MiB of comment" "Cannot read configuration file $work/long.yaml: longer than 1 MiB: a configuration file holds a few settings" \
  env KORVEX_CONFIG="$work/long.yaml" "$korvex" "${view[@]}"
head -c $((1 << 20)) /dev/zero | tr '\0' '#' >"$work/full.yaml"
out="$(KORVEX_CONFIG="$work/full.yaml" timeout 60 "$korvex" logs view "$work/cwd/missing.zip" 2>&1)"
[ "$out" = "Error: File not found: $work/cwd/missing.zip" ]; check "1 MiB of comment is a configuration" $? "$out"

# A FIFO that nobody writes: what needs no configuration does not wait for it.
mkfifo "$work/nobody.fifo"
for words in "logs view --help" "logs list"; do
  # shellcheck disable=SC2086  # the words are words
  KORVEX_CONFIG="$work/nobody.fifo" timeout 60 "$korvex" $words >/dev/null 2>&1
  check "$words does not wait for a FIFO nobody writes" $?
done

# Another user: a file it may not read, and a user with neither HOME nor a password entry. Root
# runs a copy of the viewer that such a user can reach, wherever this tree is.
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  reachable="$(mktemp -d -p /tmp)"
  trap 'rm -rf "$reachable"; cleanup' EXIT
  chmod 0755 "$reachable"
  cp "$korvex" "$reachable/korvex"
  chmod 0755 "$reachable/korvex"
  printf 'logs:\n  server.port: 1\n' >"$reachable/private.yaml"
  chmod 0600 "$reachable/private.yaml"
  chmod 0777 "$work/cwd" "$TMPDIR"
  chmod 0711 "$work"
  chmod 0644 "$work/demo.zip"
  as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  refused "a file the user may not read" "Cannot read configuration file $reachable/private.yaml: Permission denied" \
    "${as_nobody[@]}" env KORVEX_CONFIG="$reachable/private.yaml" "$reachable/korvex" "${view[@]}"
  uid=54321
  while getent passwd "$uid" >/dev/null; do uid=$((uid + 1)); done
  refused "no HOME, no password entry" "Cannot find the configuration file ~/.korvex/korvex.yaml: HOME is not set and user $uid has no home directory in the password database (set HOME, or KORVEX_CONFIG to the file)" \
    setpriv --reuid="$uid" --regid="$uid" --clear-groups env -u HOME -u KORVEX_CONFIG "$reachable/korvex" "${view[@]}"
else
  echo "skipped: another user's view of the file: not root"
fi

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
