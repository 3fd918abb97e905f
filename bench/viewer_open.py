"""What the benchmarks time of a first open: `korvex logs view ARCHIVE` started, to one answer
read whole. Imported by bench/native_parse and bench/xunit."""
import os
import signal
import subprocess
import sys
import time


def first_answer(korvex, archive, home, path, timeout):
    """Seconds from starting `korvex logs view ARCHIVE` to the answer at `path` read to its end
    (by curl, which reads at memory speed), and the server's peak RSS in KiB. `home` is the
    viewer's home (nothing extracted or stored there by an earlier round, if it is fresh)."""
    env = dict(os.environ, HOME=home, KORVEX_CONFIG=os.path.join(home, "korvex.yaml"), TMPDIR=home)
    env.pop("BROWSER", None)
    env.pop("DISPLAY", None)
    start = time.perf_counter()
    server = subprocess.Popen([korvex, "logs", "view", archive, "--no-browser", "--port", "0"],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
    try:
        url = None
        while url is None:
            line = server.stdout.readline()
            if not line:
                sys.exit("first answer: the viewer ended before it printed its address")
            if line.startswith("View at:"):
                url = server.stdout.readline().strip().rstrip("/")
        got = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", str(timeout),
                              url + path], capture_output=True, text=True)
        seconds = time.perf_counter() - start
        if got.stdout != "200":
            sys.exit(f"first answer: {path} answered {got.stdout} {got.stderr}")
        with open(f"/proc/{server.pid}/status") as status:
            rss = next(int(l.split()[1]) for l in status if l.startswith("VmHWM:"))
        return seconds, rss
    finally:
        server.send_signal(signal.SIGTERM)
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
