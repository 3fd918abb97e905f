#!/usr/bin/env bash
# `cmake --install` into a temporary prefix, then the installed korvex serves the demo archive
# with the installed web application (marked, so a fall-back to the checkout's copy shows).
#   tests/e2e/install.sh BIN_DIR      (exit 77: skipped, the binary is not built)
set -uo pipefail
bin="${1:?usage: install.sh BIN_DIR}"
build="$(cd "$bin/.." && pwd)"
root="$(cd "$(dirname "$0")/../.." && pwd)"
[ -x "$bin/korvex" ] || { echo "skipped: $bin/korvex is not built"; exit 77; }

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
fail() { echo "FAIL: $*"; exit 1; }

prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.out" 2>&1 || fail "cmake --install: $(cat "$work/install.out")"
korvex="$prefix/bin/korvex"
static="$prefix/share/korvex/static"
[ -x "$korvex" ] || fail "no $korvex"
[ -f "$static/index.html" ] && [ -f "$static/js/main.js" ] || fail "the web application is not in $static"
marker="installed-$$-$RANDOM"
printf '<!-- %s -->\n' "$marker" >>"$static/index.html"
printf '/* %s */\n' "$marker" >>"$static/css/app.css"

python3 "$root/scripts/make-demo" "$work/demo.zip" >/dev/null || fail "make-demo"
(cd "$work" && exec "$korvex" logs view demo.zip --no-browser --port 0) >"$work/out" 2>&1 &
server_pid=$!
url=""
for _ in $(seq 1 100); do
  url="$(grep -A1 '^View at:' "$work/out" | tail -n1 | tr -d ' ')"
  [ -n "$url" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$url" ] || fail "no URL: $(cat "$work/out")"

page="$(curl -sS -L --max-time 10 "$url")"
[[ "$page" == *"$marker"* ]] || fail "the page is not the installed one: ${page:0:300}"
css="$(curl -sS --max-time 10 "${url}css/app.css")"
[[ "$css" == *"$marker"* ]] || fail "the stylesheet is not the installed one"
kill -INT "$server_pid"
wait "$server_pid"; rc=$?
server_pid=""
[ "$rc" -eq 0 ] || fail "Ctrl-C exit status $rc"
echo "all checks passed"
