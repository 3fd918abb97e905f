#!/usr/bin/env bash
# `cmake --install` into a temporary prefix, then the installed korvex serves the demo archive
# with the installed web application (marked, so a fall-back to the checkout's copy shows), also
# where there is no /proc.
#   tests/e2e/install.sh BIN_DIR      (exit 77: skipped, the binary is not built)
set -uo pipefail
bin="${1:?usage: install.sh BIN_DIR}"
build="$(cd "$bin/.." && pwd)"
root="$(cd "$(dirname "$0")/../.." && pwd)"
[ -x "$bin/korvex" ] || { echo "skipped: $bin/korvex is not built"; exit 77; }

source "$(dirname "$0")/lib/isolated_run.sh"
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

# serve NAME COMMAND...: COMMAND (the installed korvex, or what execs it) serves the demo archive
# from $work with the installed web application, and ends on Ctrl-C with status 0.
serve() {
  local name="$1" url page css rc
  shift
  (cd "$work" && exec "$@" logs view demo.zip --no-browser --port 0) >"$work/$name.out" 2>&1 &
  server_pid=$!
  url="$(viewer_url "$work/$name.out")"
  [ -n "$url" ] || fail "$name: no URL: $(cat "$work/$name.out")"
  page="$(curl -sS -L --max-time 10 "$url")"
  [[ "$page" == *"$marker"* ]] || fail "$name: the page is not the installed one: ${page:0:300}"
  css="$(curl -sS --max-time 10 "${url}css/app.css")"
  [[ "$css" == *"$marker"* ]] || fail "$name: the stylesheet is not the installed one"
  kill -INT "$server_pid"
  wait "$server_pid"; rc=$?
  server_pid=""
  [ "$rc" -eq 0 ] || fail "$name: Ctrl-C exit status $rc"
  echo "ok: $name"
}

serve installed "$korvex"
# Without /proc (a chroot, a build root, a sandbox): a tmpfs on /proc in a mount namespace of its
# own, and korvex started by a path relative to the working directory. A sanitized build reads
# /proc itself (its maps, to know its stacks).
if sanitized "$korvex"; then
  echo "skipped: a sanitized build needs /proc itself (the run without /proc)"
elif unshare -m --propagation private sh -c 'mount -t tmpfs none /proc' 2>/dev/null; then
  serve without-proc unshare -m --propagation private sh -c 'mount -t tmpfs none /proc && exec "$@"' sh \
    "${korvex#"$work/"}"
else
  echo "skipped: no mount namespace can be made here (the run without /proc)"
fi
echo "all checks passed"
