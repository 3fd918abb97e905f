# clients.py API ARCHIVES CLIENTS SECONDS: CLIENTS clients ask, for SECONDS, for pages of the
# archives LOG0000001..ARCHIVES (copies of one archive): a result, a section log, a file, a
# results-list page. Every answer of 200 must be the right one, which archive 1 answers first
# (before the load); other answers (errors, refused connections) are counted, not judged, but for
# the results list, which always answers 200: a row of it is the archive's own or, when its parse
# failed meanwhile, errored. Prints one line; exit 1 when an answer was wrong.
import json
import random
import sys
import threading
import time
import urllib.parse

from kept_clients import KeptConnection, side_by_side

api, archives, clients, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
where = urllib.parse.urlsplit(api)


class Client(KeptConnection):
    """A connection of the load: refused, reset or timed out while the viewer is out of
    descriptors, it answers nothing and is made again for the next request."""

    def __init__(self):
        super().__init__(where)

    def ask(self, path):
        return super().ask(where.path + path)


def same_in_copies(value):
    """`value` without what names one copy of the archive: its id and location, at any depth."""
    if isinstance(value, dict):
        return {key: same_in_copies(item) for key, item in value.items() if key not in ("result_id", "archive_location")}
    if isinstance(value, list):
        return [same_in_copies(item) for item in value]
    return value


# What is the same for every copy of the archive, from one answer of 200.
pages = {
    "result": (lambda n: f"/results/LOG{n:07}", lambda body: same_in_copies(json.loads(body))),
    "section log": (lambda n: f"/results/LOG{n:07}/sections/13/log", lambda body: same_in_copies(json.loads(body))),
    "file": (lambda n: f"/results/LOG{n:07}/files/env.txt?raw=true", lambda body: body),
    "results list": (lambda n: f"/results?offset={n - 1}&limit=10",
                     lambda body: same_in_copies(json.loads(body)["results"])),
}
right = {}
for kind, (path, shown) in pages.items():
    status, body = Client().ask(path(1))
    if status != 200:
        sys.exit(f"{kind} of the first archive answers {status} before the load")
    right[kind] = shown(body)
# A list page shows as many entries as there are archives past its offset, all alike.
list_entry = right["results list"][0]

counts = {"right": 0, "wrong": 0, "failed": 0}
wrong = []
lock = threading.Lock()
deadline = time.monotonic() + seconds


def client(seed):
    rng = random.Random(seed)
    me = Client()
    while time.monotonic() < deadline:
        kind = rng.choice(list(pages))
        number = rng.randint(1, archives)
        path, shown = pages[kind]
        status, body = me.ask(path(number))
        if status is not None and status != 200 and kind == "results list":
            outcome, got = "wrong", f"status {status}: {body[:200]}"
        elif status != 200:
            outcome = "failed"
        else:
            try:
                got = shown(body)
            except ValueError:
                got = body[:200]
            if kind == "results list":
                rows = min(10, archives - number + 1)
                fine = len(got) == rows and all(row in (list_entry, {"status": "errored"}) for row in got)
                outcome = "right" if fine else "wrong"
            else:
                outcome = "right" if got == right[kind] else "wrong"
        with lock:
            counts[outcome] += 1
            if outcome == "wrong" and len(wrong) < 3:
                wrong.append(f"{kind} of LOG{number:07}: {str(got)[:300]}")


side_by_side(clients, client)
print(f"{sum(counts.values())} asked: {counts['right']} right, {counts['wrong']} wrong, {counts['failed']} failed")
for line in wrong:
    print("  wrong:", line)
sys.exit(1 if counts["wrong"] else 0)
