# Clients for the end-to-end loads: connections kept open between requests, as a browser keeps
# them, and a number of clients run side by side.
import http.client
import threading


class KeptConnection:
    """One connection to `where` (a urllib.parse.urlsplit result) kept open between requests: it
    holds a descriptor of the viewer's all the time. Made again after a failure; with `retries`,
    a request that failed so (a kept connection the viewer closed as idle) is sent again."""

    def __init__(self, where, timeout=60, retries=0):
        self.where, self.timeout, self.retries = where, timeout, retries
        self.connection = None

    def ask(self, target):
        """(status, body) of a GET of `target`; (None, b"") when it could not be asked (refused,
        reset, timed out)."""
        for _ in range(self.retries + 1):
            try:
                if self.connection is None:
                    self.connection = http.client.HTTPConnection(self.where.hostname, self.where.port,
                                                                 timeout=self.timeout)
                self.connection.request("GET", target)
                answer = self.connection.getresponse()
                return answer.status, answer.read()
            except Exception:
                if self.connection is not None:
                    self.connection.close()
                self.connection = None
        return None, b""


def side_by_side(count, client):
    """Runs client(0) .. client(count - 1), each on a thread of its own, until all have ended."""
    threads = [threading.Thread(target=client, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
