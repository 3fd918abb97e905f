# answers.py API RESULT_ID: what the pages of one result are answered, one line per request
# ("<what> <status> <body>", a body longer than a line by its SHA-256), so that two runs compare
# with diff. Asks for the result, the file list, the first file (its download and its raw page),
# a section with a log (its log, line page, first error, commands and the first command's log),
# and a section without one (its log). Command ids are left out: they differ between viewers.
import hashlib
import json
import sys
import urllib.error
import urllib.parse
import urllib.request

api, result_id = sys.argv[1], sys.argv[2]
base = f"{api}/results/{result_id}"


def ask(what, path, shown_part=None):
    """Prints the answer (of a JSON answer, `shown_part` of it when given) and returns its JSON."""
    try:
        with urllib.request.urlopen(base + path, timeout=60) as answer:
            status, body = answer.status, answer.read()
    except urllib.error.HTTPError as error:
        status, body = error.code, error.read()
    text = body.decode("utf-8", "replace")
    value = json.loads(text) if status == 200 and text.startswith(("{", "[")) else None
    if value is not None and shown_part:
        text = json.dumps(shown_part(value))
    shown = text if len(text) <= 160 and "\n" not in text else hashlib.sha256(text.encode()).hexdigest()
    print(what, status, shown)
    return value


def without_ids(commands):
    # A command's id is made from where its log file is, which differs between viewers.
    return [{key: value for key, value in command.items() if key != "execute_id"} for command in commands]


result = ask("result", "")
listing = ask("files", "/files")
if listing:
    first_file = next((item["item_path"] for item in listing["results"] if not item["is_dir"]), None)
    if first_file:
        quoted = urllib.parse.quote(first_file)
        ask("download " + first_file, "/download/" + quoted)
        ask("file " + first_file, f"/files/{quoted}?raw=true")
if result:
    sections = [record for script in result["scripts"] for record in script["sections"]]
    logged = [record for record in sections if record.get("log_file")]
    failing = [record for record in logged if record.get("result") not in ("pass", "passed")]
    unlogged = [record for record in sections if not record.get("log_file")]
    if logged:
        section = (failing or logged)[0]["id"]
        ask(f"section {section} log", f"/sections/{section}/log")
        ask(f"section {section} log lines", f"/sections/{section}/logline")
        ask(f"section {section} first error", f"/sections/{section}/first_error")
        commands = ask(f"section {section} commands", f"/sections/{section}/commands", without_ids)
        if commands:
            command = commands[0]["execute_id"]
            ask(f"section {section} first command's log", f"/sections/{section}/commands/{command}/log")
    if unlogged:
        section = unlogged[0]["id"]
        ask(f"section {section} (no log) log", f"/sections/{section}/log")
