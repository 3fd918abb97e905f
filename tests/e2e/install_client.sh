#!/usr/bin/env bash
# The live view's browser client (the Socket.IO bundle of the npm package socket.io-client) comes
# with an installed korvex when the source tree has it in node_modules, though scripts/bootstrap
# never copied it into the web application's vendor/ (a packager's clone after `npm install`):
# the web application's install carries the npm bundle, and the source tree is left as it was
# (read-only here, as a packager's may be). Without either, configure warns, naming what is missing
# and how to get it. Only the configure and the web application's install run, on a copy of the
# tree that CMake reads: nothing is compiled.
#   tests/e2e/install_client.sh BIN_DIR   (exit 77: skipped, no npm bundle to install)
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
dist="$root/node_modules/socket.io-client/dist"
bundle=socket.io.esm.min.js
[ -f "$dist/$bundle" ] || { echo "skipped: no $dist/$bundle (npm install, or scripts/bootstrap)"; exit 77; }

source "$(dirname "$0")/lib/isolated_run.sh"

# tree DIR: the files CMake reads to configure korvex, without the web application's vendor/.
tree() {
  mkdir -p "$1"
  cp -r "$root/CMakeLists.txt" "$root/src" "$root/apps" "$root/tools" "$1/"
  rm -rf "$1/src/korvex/log/commands/static/vendor"
}
# configure SOURCE BUILD: configures as a packager does, tests and benchmarks off; its output in
# BUILD.out.
configure() {
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVEX_TESTS=OFF -DKORVEX_BENCH=OFF >"$2.out" 2>&1
}

# With node_modules: the npm bundle and its map, installed and in the served copy, unchanged.
tree "$work/with-npm"
mkdir -p "$work/with-npm/node_modules/socket.io-client/dist"
cp "$dist/$bundle" "$dist/$bundle.map" "$work/with-npm/node_modules/socket.io-client/dist/"
chmod -R a-w "$work/with-npm"
configure "$work/with-npm" "$work/with-npm-build"
check "configure with node_modules" $? "$(tail -n20 "$work/with-npm-build.out")"
! grep -q "CMake Warning" "$work/with-npm-build.out"
check "no warning with node_modules" $? "$(cat "$work/with-npm-build.out")"
cmake --install "$work/with-npm-build" --component webapp --prefix "$work/prefix" >"$work/install.out" 2>&1
check "the web application installs" $? "$(cat "$work/install.out")"
vendor="$work/prefix/share/korvex/static/vendor"
[ -f "$work/prefix/share/korvex/static/index.html" ]
check "index.html installed" $?
for name in "$bundle" "$bundle.map"; do
  cmp -s "$dist/$name" "$vendor/$name"
  check "installed vendor/$name is npm's" $? "$(ls -l "$vendor" 2>&1)"
done
[ ! -e "$work/with-npm/src/korvex/log/commands/static/vendor" ]
check "the source tree is left as it was" $?
chmod -R u+w "$work/with-npm"

# Without node_modules or vendor/: configure says what is missing and how to get it.
tree "$work/without"
configure "$work/without" "$work/without-build"
check "configure without the bundle" $? "$(tail -n20 "$work/without-build.out")"
said="$(tr -s ' \n' ' ' <"$work/without-build.out")"  # CMake wraps a warning's lines
[[ "$said" == *"CMake Warning"*"node_modules/socket.io-client/dist/$bundle"* && "$said" == *"npm install"* &&
   "$said" == *"scripts/bootstrap"* ]]
check "configure warns about the missing client" $? "$(cat "$work/without-build.out")"

[ "$failures" -eq 0 ] || exit 1
echo "all checks passed"
