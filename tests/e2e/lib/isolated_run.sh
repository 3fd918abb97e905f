# Sourced by the shell end-to-end tests: the run is isolated in a temporary directory `work` (its
# own HOME, configuration file and TMPDIR), removed at exit together with the viewer whose pid
# the test keeps in `server_pid`; `check` counts failed checks in `failures`.
work="$(mktemp -d)"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill -KILL "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home" KORVEX_CONFIG="$work/korvex.yaml" TMPDIR="$work/tmp"
mkdir -p "$HOME" "$TMPDIR"
unset BROWSER DISPLAY

failures=0
check() {  # check NAME CONDITION-EXIT-STATUS [DETAIL]
  if [ "$2" -eq 0 ]; then echo "ok: $1"; else echo "FAIL: $1${3:+: $3}"; failures=$((failures + 1)); fi
}

# sanitized BINARY: whether BINARY links a sanitizer runtime (ASan or TSan). ldd's output is read
# whole: under pipefail, `ldd | grep -q` fails whenever grep leaves before ldd's last line.
sanitized() { [[ "$(ldd "$1" 2>/dev/null)" == *lib[at]san* ]]; }

# viewer_url OUT_FILE [SECONDS]: the URL the viewer `server_pid` printed under "View at:" in
# OUT_FILE, waited for up to SECONDS (10) while the viewer runs; empty when none came.
viewer_url() {
  local url=""
  for _ in $(seq 1 $((${2:-10} * 10))); do
    url="$(grep -A1 '^View at:' "$1" | tail -n1 | tr -d ' ')"
    [ -n "$url" ] && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  printf '%s' "$url"
}

# launch_viewer OUT_FILE COMMAND...: starts COMMAND, a viewer, in the background from `work`
# (where its user may be), its console in OUT_FILE, as `server_pid`, and sets `url` to the URL it
# prints, waited for up to a minute; a viewer that prints none fails the test.
launch_viewer() {
  local out="$1"
  shift
  (cd "$work" && exec "$@") >"$out" 2>&1 &
  server_pid=$!
  url="$(viewer_url "$out" 60)"
  [ -n "$url" ] || { echo "FAIL: the viewer did not start: $(cat "$out")"; exit 1; }
}

# stop_checked LABEL OUT_FILE DIR: Ctrl-C to the viewer `server_pid`, whose console is OUT_FILE: it
# exits 0 and leaves none of its directories in DIR. LABEL (may be empty) begins the checks' names.
stop_checked() {
  local pid=$server_pid rc left
  kill -INT "$pid"; wait "$pid"; rc=$?; server_pid=""
  check "${1}Ctrl-C exits 0" $rc "status $rc; $(tail -n5 "$2")"
  left="$(find "$3" -mindepth 1 -maxdepth 1 -name "korvex.logviewer.$pid.*" | wc -l)"
  [ "$left" -eq 0 ]; check "${1}nothing is left" $? "$left directories left"
}
