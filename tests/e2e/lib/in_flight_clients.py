# in_flight_clients.py API SECONDS CLIENTS RESULT_ID...: CLIENTS clients ask, for SECONDS, for the
# pages of the results RESULT_ID that read the archive's files: the result, each section's log,
# line page and first error, its commands and first command's log, the files listing, each file's
# byte page and download, and the archived pages. Each answer (status and body) must be the one the
# page gave before the load. Prints one line, and the first answers that differ; exit 1 when one
# did.
import hashlib
import json
import random
import sys
import threading
import time
import urllib.parse

from kept_clients import KeptConnection, side_by_side

api, seconds, clients = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
result_ids = sys.argv[4:]
where = urllib.parse.urlsplit(api)


def connection():
    """A connection kept open between requests, as a browser keeps it."""
    return KeptConnection(where, timeout=120, retries=1)


def shown(status, body):
    return f"{status} {hashlib.sha256(body).hexdigest()[:16]} {body[:120]!r}"


def where_they_part(body, was):
    """The bytes around the first place `body` and `was` differ."""
    at = next((i for i, (a, b) in enumerate(zip(body, was)) if a != b), min(len(body), len(was)))
    return f"at byte {at}: {body[max(0, at - 60):at + 60]!r} (was {was[max(0, at - 60):at + 60]!r})"


def pages_of(client, result_id):
    """The paths of one result's pages that read its files."""
    base = f"{where.path}/results/{result_id}"
    pages = [base, f"{base}/files"]
    status, body = client.ask(base)
    if status != 200:
        sys.exit(f"{result_id} answers {status} before the load: {body[:200]!r}")
    result = json.loads(body)
    for record in (record for script in result["scripts"] for record in script["sections"]):
        section = f"{base}/sections/{record['id']}"
        pages += [f"{section}/log", f"{section}/logline", f"{section}/first_error", f"{section}/commands"]
        status, body = client.ask(f"{section}/commands")
        commands = json.loads(body) if status == 200 else []
        if commands:
            pages.append(f"{section}/commands/{commands[0]['execute_id']}/log")
    status, body = client.ask(f"{base}/files")
    for item in json.loads(body)["results"] if status == 200 else []:
        if item["is_dir"]:
            continue
        quoted = urllib.parse.quote(item["item_path"])
        pages += [f"{base}/files/{quoted}?raw=true", f"{base}/download/{quoted}"]
        if item["item_path"].endswith((".html", ".pdf")):
            pages.append(f"/results/{result_id}/archive/{quoted}")
    return pages


first = connection()
right, right_bodies = {}, {}
for result_id in result_ids:
    for path in pages_of(first, result_id):
        status, body = first.ask(path)
        right[path], right_bodies[path] = shown(status, body), body
paths = sorted(right)

counts = {"same": 0, "differ": 0}
differ = []
lock = threading.Lock()
deadline = time.monotonic() + seconds


def client(seed):
    rng = random.Random(seed)
    me = connection()
    while time.monotonic() < deadline:
        path = rng.choice(paths)
        status, body = me.ask(path)
        got = shown(status, body)
        with lock:
            if got == right[path]:
                counts["same"] += 1
            else:
                counts["differ"] += 1
                if len(differ) < 5:
                    differ.append(f"{path}: {got} {where_they_part(body, right_bodies[path])}")


side_by_side(clients, client)
print(f"{sum(counts.values())} answers of {len(paths)} pages: {counts['same']} as before, {counts['differ']} differ")
for line in differ:
    print("  differs:", line)
sys.exit(1 if counts["differ"] or not counts["same"] else 0)
