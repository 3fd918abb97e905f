#!/usr/bin/env bash
# A section saved while another user's file holds its name in the sticky /tmp: the save answers
# 200 with the section's log whole, offered as <section_id>.log; the other user's file keeps its
# content and owner; the copy written stays under a name of the saver's own, which one warning on
# the console names.
#
# The other user is root: the viewer runs as nobody (setpriv or runuser), from a copy laid out as
# an installation (<prefix>/bin/korvex with its web application in <prefix>/share/korvex/static),
# since a build tree in a private directory is out of its reach. The section is given an id of
# this run's own, so no other run's or user's save is met or clobbered.
#   tests/e2e/log_save_other_users_file.sh BIN_DIR   (exit 77: skipped, the binary is not built,
#   the test is not root, or setpriv/runuser, nobody or a sticky /tmp is missing)
set -uo pipefail
bin="${1:?usage: log_save_other_users_file.sh BIN_DIR}"
root="$(cd "$(dirname "$0")/../.." && pwd)"
[ -x "$bin/korvex" ] || { echo "skipped: $bin/korvex is not built"; exit 77; }
[ "$(id -u)" -eq 0 ] || { echo "skipped: not root: no other user's file can be put in /tmp"; exit 77; }
id nobody >/dev/null 2>&1 || { echo "skipped: there is no user nobody"; exit 77; }
if command -v setpriv >/dev/null; then
  as_user=(setpriv --reuid="$(id -u nobody)" --regid="$(id -g nobody)" --clear-groups)
elif command -v runuser >/dev/null; then
  as_user=(runuser -u nobody --)
else
  echo "skipped: neither setpriv nor runuser is here"
  exit 77
fi
[ -k /tmp ] || { echo "skipped: /tmp is not sticky: any user may replace a file there"; exit 77; }
source "$(dirname "$0")/lib/isolated_run.sh"

section_id="korvex-e2e-other-users-file-$$-$RANDOM$RANDOM"
taken="/tmp/$section_id.log"
trap 'rm -f -- "$taken" "/tmp/$section_id".*.log; cleanup' EXIT

prefix="$work/prefix"
korvex="$prefix/bin/korvex"
mkdir -p "$prefix/bin" "$prefix/share/korvex"
cp "$bin/korvex" "$korvex" && cp -R "$root/src/korvex/log/commands/static" "$prefix/share/korvex/static" ||
  { echo "FAIL: copying korvex and its web application"; exit 1; }

# The demo archive with one test case given this run's section id.
python3 "$root/scripts/make-demo" "$work/made.zip" >/dev/null || { echo "FAIL: make-demo"; exit 1; }
python3 - "$work" "$section_id" <<'PY' || { echo "FAIL: renaming a section of the demo"; exit 1; }
import json, sys, zipfile
work, section_id = sys.argv[1:]
made = zipfile.ZipFile(f"{work}/made.zip")
results = json.loads(made.read("results.json"))
renamed = []
def rename(node):
    if isinstance(node, dict):
        if node.get("id") == "test_running_config" and "logs" in node:
            node["id"] = section_id
            renamed.append(node)
        for value in node.values():
            rename(value)
    elif isinstance(node, list):
        for value in node:
            rename(value)
rename(results)
assert len(renamed) == 1, renamed
with zipfile.ZipFile(f"{work}/demo.zip", "w", zipfile.ZIP_DEFLATED) as z:
    for info in made.infolist():
        z.writestr(info, json.dumps(results) if info.filename == "results.json" else made.read(info))
PY

printf 'root saved this section first\n' >"$taken" && chmod 0644 "$taken"
before="$(stat -c '%i %u %s' "$taken")"

chown -R nobody "$work" && chmod 0755 "$work"
"${as_user[@]}" test -w "$TMPDIR" -a -r "$work/demo.zip" -a -x "$korvex" ||
  { echo "skipped: nobody cannot reach $work"; exit 77; }
launch_viewer "$work/view.out" "${as_user[@]}" "$korvex" logs view "$work/demo.zip" --no-browser --host 127.0.0.1 --port 0
api="${url}private/v1/standalone/results/LOG0000001"

# The section's route id, and its log as the archive holds it.
id="$(curl -sS --max-time 60 "$api" | python3 -c '
import json, sys, zipfile
section_id, work = sys.argv[1:]
for script in json.load(sys.stdin)["scripts"]:
    for s in script["sections"]:
        if s.get("section_id") == section_id:
            data = zipfile.ZipFile(work + "/demo.zip").read(s["log_file"])
            if s["log_size"] > 0:
                data = data[s["log_start"]:s["log_start"] + s["log_size"]]
            open(work + "/want.log", "wb").write(data)
            print(s["id"])' "$section_id" "$work" 2>/dev/null)"
[ -n "$id" ] && [ -s "$work/want.log" ]; check "the result lists the section, with a log" $? "${id:-no section $section_id}"

status="$(curl -sS -D "$work/headers" -o "$work/saved.log" -w '%{http_code}' --max-time 60 "$api/sections/$id/log_save")"
[ "$status" = 200 ]; check "the save answers 200" $? "$status $(head -c 300 "$work/saved.log")"
cmp -s "$work/saved.log" "$work/want.log"; check "it answers the section's log whole" $? "$(wc -c <"$work/saved.log") bytes"
disposition="$(tr -d '\r' <"$work/headers" | grep -i '^content-disposition:')"
[ "$disposition" = "Content-Disposition: attachment; filename=$section_id.log" ]
check "it offers it as $section_id.log" $? "$disposition"

[ "$(stat -c '%i %u %s' "$taken")" = "$before" ] && [ "$(cat "$taken")" = "root saved this section first" ]
check "root's file is left as it was" $? "$(stat -c '%i %U %s' "$taken" 2>&1)"

warned="$(grep -F "$section_id" "$work/view.out")"
kept="$(printf '%s\n' "$warned" | sed -n 's/^.*Section log saved as \(.*\): the name .*$/\1/p')"
[ "$(printf '%s\n' "$warned" | wc -l)" -eq 1 ] && [[ "$warned" == *"Section log saved as /tmp/$section_id."*".log: the name $taken could not be taken: [Errno 1] Operation not permitted" ]]
check "one warning names the copy kept and why" $? "$warned"
[ -n "$kept" ] && [ "$(stat -c '%U %a' "$kept")" = "nobody 600" ] && cmp -s "$kept" "$work/want.log"
check "the copy kept is nobody's own, private, and holds the log" $? "$(stat -c '%n %U %a %s' "$kept" 2>&1)"
copies="$(find /tmp -maxdepth 1 -name "$section_id.*.log" | wc -l)"
[ "$copies" -eq 1 ]; check "nothing else is left" $? "$copies copies"

stop_checked "" "$work/view.out" "$TMPDIR"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
