# read_archives.py API [--fds PID LIMIT] NUMBER...: reads archive NUMBER's result and a section log
# (LOG<NUMBER>, of copies of one archive), each read as the first archive's; with --fds, the
# descriptors PID holds are counted after each archive and must stay below LIMIT. The first
# archive is read again at the end. Prints one line; exit 1 when anything read wrong.
import json
import os
import sys
import urllib.error
import urllib.request

args = sys.argv[1:]
api = args.pop(0)
pid, limit = None, None
if args and args[0] == "--fds":
    pid, limit = args[1], int(args[2])
    args = args[3:]
numbers = [int(n) for n in args]


def ask(path):
    try:
        with urllib.request.urlopen(api + path, timeout=120) as answer:
            return answer.status, answer.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


def read(number):
    # What is the same in every copy of the archive: the scripts and summary, and a section log.
    result_id = f"LOG{number:07}"
    status, body = ask(f"/results/{result_id}")
    result = json.loads(body) if status == 200 else body
    status_log, body = ask(f"/results/{result_id}/sections/13/log")
    log = json.loads(body) if status_log == 200 else body
    if status_log == 200 and log.pop("result_id", None) != result_id:
        log = "another result's log"
    shown = {key: result[key] for key in ("scripts", "summary")} if status == 200 else None
    return (status, shown, status_log, log)


first = read(1)
if first[0] != 200 or first[2] != 200:
    sys.exit(f"the first archive answers {first[0]} and {first[2]}: {str(first[3])[:200]}")
most, wrong = 0, []
for number in numbers:
    if read(number) != first:
        wrong.append(number)
    if pid:
        most = max(most, len(os.listdir(f"/proc/{pid}/fd")))
if read(1) != first:
    wrong.append("the first again")
counted = f", at most {most} descriptors open" if pid else ""
print(f"{len(numbers)} archives read, {len(wrong)} wrong {wrong[:5]}{counted}")
sys.exit(1 if wrong or (pid and most >= limit) else 0)
