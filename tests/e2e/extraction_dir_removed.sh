#!/usr/bin/env bash
# The viewer's temporary directories removed while it serves (a clean-up of the temporary
# directory, a user's rm -rf): the next requests make them again, extract and parse again and get
# the answers they got before; the console says so once per removal, naming the archive; Ctrl-C
# still leaves nothing behind. On the native demo (read in full, then removed; removed again with
# a link planted in its place; stored beside another archive and removed before anything was
# asked of it) and on an xUnit archive written by pytest, whose failure texts live in the
# viewer's own directory of the archive.
#   tests/e2e/extraction_dir_removed.sh BIN_DIR   (exit 77: skipped, the binary is not built or
#                                                  pytest-3 is missing)
set -uo pipefail
bin="${1:?usage: extraction_dir_removed.sh BIN_DIR}"
korvex="$bin/korvex"
root="$(cd "$(dirname "$0")/../.." && pwd)"
[ -x "$korvex" ] || { echo "skipped: $korvex is not built"; exit 77; }
command -v pytest-3 >/dev/null || { echo "skipped: pytest-3 is not installed (scripts/bootstrap installs it)"; exit 77; }

source "$(dirname "$0")/lib/isolated_run.sh"

# The demo where the viewer's archive search finds it too: a stored archive and the one given on
# the command line are then the same result, LOG0000001, with the same answers.
demo="$HOME/.korvex/archive/demo.zip"
mkdir -p "$(dirname "$demo")"
python3 "$root/scripts/make-demo" "$demo" >/dev/null || { echo "FAIL: make-demo"; exit 1; }
mkdir "$work/pytest"
cat >"$work/pytest/test_links.py" <<'PY'
def test_link_settles():
    print("waiting for the link")
    assert 3 == 4, "link did not settle"

def test_link_counters():
    pass
PY
(cd "$work/pytest" && pytest-3 -q -p no:cacheprovider --junitxml=xunit.xml test_links.py >pytest.out 2>&1)
grep -q "1 failed, 1 passed" "$work/pytest/pytest.out" || { echo "FAIL: pytest did not run as planned"; cat "$work/pytest/pytest.out"; exit 1; }
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1], "w").write(sys.argv[2], "xunit.xml")' \
  "$work/xunit.zip" "$work/pytest/xunit.xml"

api=""
start_viewer() {  # start_viewer NAME ARCHIVE: serves ARCHIVE, console in $work/NAME.out
  "$korvex" logs view "$2" --no-browser --host 127.0.0.1 --port 0 >"$work/$1.out" 2>&1 &
  server_pid=$!
  local url
  url="$(viewer_url "$work/$1.out")"
  [ -n "$url" ] || { echo "FAIL: $1: the viewer did not start"; cat "$work/$1.out"; exit 1; }
  api="${url}private/v1/standalone"
}
answers() { python3 "$root/tests/e2e/lib/answers.py" "$api" "$1"; }
# The viewer's temporary directories (links planted in their place are none of them).
viewer_dirs() { find "$TMPDIR" -maxdepth 1 -type d -name "korvex.logviewer.$server_pid.*" | sort; }
same_answers() {  # same_answers LABEL BEFORE AFTER
  diff "$2" "$3" >"$work/diff"; check "$1" $? "$(cat "$work/diff")"
}
told() {  # told NAME ARCHIVE: the console lines that say a directory of ARCHIVE was removed
  grep -c "of $2 w[ae][sr]e\? removed" "$work/$1.out"
}
stop_viewer() {  # stop_viewer NAME: Ctrl-C; it exits 0 and leaves no directory of its own
  local pid=$server_pid rc
  kill -INT "$server_pid"; wait "$server_pid"; rc=$?; server_pid=""
  check "$1: Ctrl-C exits 0" $rc "status $rc; $(tail -n5 "$work/$1.out")"
  local left
  left="$(find "$TMPDIR" -maxdepth 1 -type d -name "korvex.logviewer.$pid.*")"
  [ -z "$left" ]; check "$1: no directory is left" $? "$left"
}

# The native demo, read in full, then its extraction directory removed.
start_viewer native "$demo"
answers LOG0000001 >"$work/native.before"
file_page() { curl -sS --max-time 20 "$api/results/LOG0000001/files/env.txt?raw=true"; }
file_before="$(file_page)"
grep -q '^section [0-9]* log 200' "$work/native.before" && grep -q '^files 200' "$work/native.before"
check "native: the pages answer" $? "$(cat "$work/native.before")"
mapfile -t dirs < <(viewer_dirs)
[ "${#dirs[@]}" -eq 1 ]; check "native: one extraction directory" $? "${dirs[*]}"
rm -rf "${dirs[@]}"
answers LOG0000001 >"$work/native.after"
same_answers "native: removed after reading, the same answers" "$work/native.before" "$work/native.after"
[ -d "${dirs[0]}" ] && [ ! -L "${dirs[0]}" ]; check "native: made again at its path" $?
[ "$(told native "$demo")" -eq 1 ]; check "native: one console line" $? "$(cat "$work/native.out")"
grep -q "Extraction directory ${dirs[0]} of $demo was removed" "$work/native.out"
check "native: the line names the directory and the archive" $? "$(grep removed "$work/native.out")"

# Removed again, and someone else's link in its place: the viewer moves to a new directory and
# writes nothing through the link.
rm -rf "${dirs[0]}"
mkdir "$work/elsewhere"
ln -s "$work/elsewhere" "${dirs[0]}"
# A file page first: it must look for the file where the directory is now.
file_after="$(file_page)"
[ "$file_after" = "$file_before" ] && [ -n "$file_before" ]
check "native: a link in its place, a file page first answers as before" $? "$file_before / $file_after"
answers LOG0000001 >"$work/native.moved"
same_answers "native: a link in its place, the same answers" "$work/native.before" "$work/native.moved"
[ -z "$(ls -A "$work/elsewhere")" ]; check "native: nothing written through the link" $? "$(ls -A "$work/elsewhere")"
mapfile -t moved < <(viewer_dirs)
[ "${#moved[@]}" -eq 1 ] && [ "${moved[0]}" != "${dirs[0]}" ]; check "native: a new directory" $? "${moved[*]}"
[ "$(told native "$demo")" -eq 2 ]; check "native: one more console line" $? "$(grep removed "$work/native.out")"
stop_viewer native
[ -L "${dirs[0]}" ] && [ -d "$work/elsewhere" ]; check "native: the link and its target are left alone" $?
rm -f "${dirs[0]}"

# The xUnit archive from the command line, the demo stored beside it (LOG0000001, not asked yet).
start_viewer xunit "$work/xunit.zip"
answers LOG0000002 >"$work/xunit.before"
grep -q '^section [0-9]* log 200' "$work/xunit.before"; check "xunit: a failure's log answers" $? "$(cat "$work/xunit.before")"
# Nothing was asked of the demo: its directory is the only empty one.
mapfile -t dirs < <(viewer_dirs)
demo_dir=""
for dir in "${dirs[@]}"; do [ -z "$(ls -A "$dir")" ] && demo_dir="$dir"; done
[ "${#dirs[@]}" -eq 3 ] && [ -n "$demo_dir" ]
check "xunit: the demo's empty directory, the xUnit archive's extraction and own directories" $? "${dirs[*]}"
rm -rf "$demo_dir"
answers LOG0000001 >"$work/demo.after"
same_answers "demo: removed before anything was read, the answers of a fresh viewer" "$work/native.before" "$work/demo.after"
[ "$(told xunit "$demo")" -eq 1 ]; check "demo: one console line" $? "$(cat "$work/xunit.out")"

# The own directory alone (the failure texts), then both of the xUnit archive's directories.
xunit_dirs=()
own_dir=""
for dir in "${dirs[@]}"; do
  [ "$dir" != "$demo_dir" ] && xunit_dirs+=("$dir")
  [ -f "$dir/xunit-output.log" ] && own_dir="$dir"
done
[ -n "$own_dir" ]; check "xunit: the own directory holds the failure texts" $? "${dirs[*]}"
rm -rf "$own_dir"
answers LOG0000002 >"$work/xunit.own"
same_answers "xunit: the own directory removed, the same answers" "$work/xunit.before" "$work/xunit.own"
grep -q "Directory $own_dir (the viewer's own files) of $work/xunit.zip was removed; reading the results again." "$work/xunit.out"
check "xunit: the line names the own directory and the archive" $? "$(grep removed "$work/xunit.out")"
rm -rf "${xunit_dirs[@]}"
answers LOG0000002 >"$work/xunit.after"
same_answers "xunit: both directories removed, the same answers" "$work/xunit.before" "$work/xunit.after"
for dir in "${xunit_dirs[@]}"; do [ -d "$dir" ]; check "xunit: $dir made again" $?; done
[ "$(told xunit "$work/xunit.zip")" -eq 2 ]; check "xunit: one console line each time" $? "$(grep removed "$work/xunit.out")"
stop_viewer xunit

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
