#!/usr/bin/env bash
# `cmake --install` into a temporary prefix, then the installed korvex serves the demo archive
# with the installed web application (marked, so a fall-back to the checkout's copy shows), also
# where there is no /proc, where it was started through a descriptor and where the working
# directory it was started from by a relative path is gone. Where it cannot tell where it is (a
# descriptor and no /proc) it takes the checkout's web application, and without that one it says
# so and ends, status 1. It never takes users/<login>/archive of the working directory for the
# shared archive root.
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
start_program=("python3" "$root/tests/e2e/lib/start_program.py")
source_static="$root/src/korvex/log/commands/static"
# An archive in the working directory's users/<login>/archive: the shared root is below the
# installation prefix only, so it is never listed.
mkdir -p "$work/users/$(id -un)/archive"
cp "$work/demo.zip" "$work/users/$(id -un)/archive/cwd.zip"

# serve NAME PAGES COMMAND...: COMMAND (the installed korvex, or what execs it) serves the demo
# archive from $work with the PAGES web application (installed, or source: the checkout's), lists
# that archive alone, and ends on Ctrl-C with status 0.
serve() {
  local name="$1" pages="$2" url page css listed rc
  shift 2
  (cd "$work" && exec "$@" logs view "$work/demo.zip" --no-browser --port 0) >"$work/$name.out" 2>&1 &
  server_pid=$!
  url="$(viewer_url "$work/$name.out")"
  [ -n "$url" ] || fail "$name: no URL: $(cat "$work/$name.out")"
  page="$(curl -sS -L --max-time 10 "$url")"
  css="$(curl -sS --max-time 10 "${url}css/app.css")"
  if [ "$pages" = installed ]; then
    [[ "$page" == *"$marker"* ]] || fail "$name: the page is not the installed one: ${page:0:300}"
    [[ "$css" == *"$marker"* ]] || fail "$name: the stylesheet is not the installed one"
  else
    [ "$page" = "$(cat "$source_static/index.html")" ] || fail "$name: the page is not the checkout's: ${page:0:300}"
  fi
  listed="$(curl -sS --max-time 10 "${url}private/v1/standalone/results")"
  printf '%s' "$listed" | python3 -c '
import json, sys
listed = json.load(sys.stdin)
assert listed["count"] == 1 and len(listed["results"]) == 1' || fail "$name: not the demo archive alone in the list: ${listed:0:600}"
  kill -INT "$server_pid"
  wait "$server_pid"; rc=$?
  server_pid=""
  [ "$rc" -eq 0 ] || fail "$name: Ctrl-C exit status $rc"
  echo "ok: $name"
}

# refused NAME COMMAND...: COMMAND (what execs the installed korvex) ends before it serves, with the
# line that says the web application is missing and where it looked, status 1.
refused() {
  local name="$1" out rc
  shift
  out="$(cd "$work" && timeout 60 "$@" 2>&1)"; rc=$?
  [ "$rc" -eq 1 ] || fail "$name: exit status $rc: $out"
  [ "$(tail -n1 <<<"$out")" = "Error: The web application is missing: no index.html in $source_static, and where korvex is installed cannot be told" ] ||
    fail "$name: it does not end with the line about the missing web application: $out"
  [[ "$out" != *"View at:"* ]] || fail "$name: a URL was printed: $out"
  echo "ok: $name"
}

serve installed installed "$korvex"
serve by-descriptor installed "${start_program[@]}" by-descriptor "$korvex"
# Held by ptrace from its exec to its first instruction while the directory goes.
if mkdir "$work/probe" && "${start_program[@]}" from-removed-cwd "$work/probe" /bin/true 2>"$work/probe.out"; then
  mkdir "$work/gone"
  serve from-removed-cwd installed "${start_program[@]}" from-removed-cwd "$work/gone" ../prefix/bin/korvex
else
  echo "skipped: a program cannot be held at its start here (the run from a removed directory): $(cat "$work/probe.out")"
fi
# Without /proc (a chroot, a build root, a sandbox): a tmpfs on /proc in a mount namespace of its
# own. korvex started by a path relative to the working directory finds itself; started by a
# descriptor it cannot, and takes the checkout's web application, and where that is hidden too
# (a tmpfs on it) says so. A sanitized build reads /proc itself (its maps, to know its stacks).
no_proc=(unshare -m --propagation private sh -c 'mount -t tmpfs none /proc && exec "$@"' sh)
no_pages=(unshare -m --propagation private sh -c 'mount -t tmpfs none /proc && mount -t tmpfs none "$0" && exec "$@"'
  "$source_static")
if sanitized "$korvex"; then
  echo "skipped: a sanitized build needs /proc itself (the runs without /proc)"
elif unshare -m --propagation private sh -c 'mount -t tmpfs none /proc' 2>/dev/null; then
  serve without-proc installed "${no_proc[@]}" "${korvex#"$work/"}"
  serve without-proc-by-descriptor source "${no_proc[@]}" "${start_program[@]}" by-descriptor "$korvex"
  refused without-pages "${no_pages[@]}" "${start_program[@]}" by-descriptor "$korvex" \
    logs view "$work/demo.zip" --no-browser --port 0
  mkdir -p "$work/runinfo/job"
  refused without-pages-live "${no_pages[@]}" "${start_program[@]}" by-descriptor "$korvex" \
    logs view --liveview "$work/runinfo/job" --no-browser --port 0
else
  echo "skipped: no mount namespace can be made here (the runs without /proc)"
fi
echo "all checks passed"
