"""Signals after the clean-up change nothing: run by signals.sh.

    python3 after_bye.py KORVEX ARCHIVE TMPDIR

Serves ARCHIVE with its console on a pipe, extracts it, then fills the pipe through a
description of this script's own, so that the viewer's next write (its last line, "Bye...")
blocks. SIGINT ends serving; once the viewer is held in that write, every stop signal goes to
it, and SIGINT and SIGQUIT go again and again while the pipe is read, until it has ended. It
must end with status 0, "Bye..." last and no extraction directory left. Prints one "ok:" or
"FAIL:" line per check; exits 1 when one failed.
"""
import os
import re
import resource
import select
import signal
import subprocess
import sys
import time

import urllib.request

korvex, archive, tmp = sys.argv[1:]
os.makedirs(tmp, exist_ok=True)
read_end, write_end = os.pipe()
failed = 0


def check(name, ok, detail=""):
    global failed
    print(f"ok: after-bye: {name}" if ok else f"FAIL: after-bye: {name}: {detail}")
    failed += 0 if ok else 1


def started():
    # The four signals at their defaults, and no core file should an old build dump one.
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    for s in (signal.SIGHUP, signal.SIGQUIT, signal.SIGINT, signal.SIGTERM):
        signal.signal(s, signal.SIG_DFL)


viewer = subprocess.Popen([korvex, "logs", "view", archive, "--no-browser", "--host", "127.0.0.1", "--port", "0"],
                          stdout=write_end, stderr=write_end, env=dict(os.environ, TMPDIR=tmp), preexec_fn=started)
output = b""


def until(what, test, read=True):
    """Waits up to 30 s for `test`, reading the console meanwhile when `read`."""
    global output
    deadline = time.monotonic() + 30
    while not test():
        if time.monotonic() > deadline or viewer.poll() is not None:
            viewer.kill()
            sys.exit(f"FAIL: after-bye: {what}; status {viewer.wait()}; output {output.decode(errors='replace')!r}")
        if not read:
            time.sleep(0.01)
        elif select.select([read_end], [], [], 0.05)[0]:
            output += os.read(read_end, 65536)


URL = rb"View at: *\n *(http://\S+/)\n"
until("no URL", lambda: re.search(URL, output))
url = re.search(URL, output)[1].decode()
urllib.request.urlopen(url + "private/v1/standalone/results/LOG0000001/files", timeout=20).read()


def extraction_dirs():
    return [name for name in os.listdir(tmp) if name.startswith("korvex.logviewer.")]


until("no extraction directory", extraction_dirs)

# Non-blocking on a description of its own: the viewer's writes stay blocking.
filler = os.open(f"/proc/self/fd/{write_end}", os.O_WRONLY | os.O_NONBLOCK)
for size in (4096, 1):
    try:
        while True:
            os.write(filler, b"." * size)
    except BlockingIOError:
        pass


def held():
    with open(f"/proc/{viewer.pid}/wchan") as wchan:
        return "pipe_write" in wchan.read()


os.kill(viewer.pid, signal.SIGINT)
until("never held writing its last line", held, read=False)
leftover = extraction_dirs()
check("the clean-up is done before the last line", not leftover, leftover)
for s in (signal.SIGINT, signal.SIGQUIT, signal.SIGHUP, signal.SIGTERM):
    os.kill(viewer.pid, s)
os.set_blocking(read_end, False)
deadline = time.monotonic() + 30
while viewer.poll() is None and time.monotonic() < deadline:
    try:
        output += os.read(read_end, 65536)
    except BlockingIOError:
        pass
    for s in (signal.SIGINT, signal.SIGQUIT):
        try:
            os.kill(viewer.pid, s)
        except ProcessLookupError:
            pass
if viewer.poll() is None:
    viewer.kill()
status = viewer.wait()
for fd in (write_end, filler):
    os.close(fd)
os.set_blocking(read_end, True)
while chunk := os.read(read_end, 65536):
    output += chunk
check("signals during and after Bye... leave status 0", status == 0, f"status {status}")
last = output.decode(errors="replace").rstrip("\n").rsplit("\n", 1)[-1].lstrip(".")
check("Bye... is the last line", last == "Bye...", repr(last))
check("no extraction directory is left", not extraction_dirs(), extraction_dirs())
sys.exit(1 if failed else 0)
