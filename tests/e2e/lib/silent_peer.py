"""Peers that take what the viewer sends and never answer: run by live_startup_stops.sh.

    python3 silent_peer.py mute-unix PATH    a job reporter at PATH that accepts and never greets
    python3 silent_peer.py greet-unix PATH   a job reporter at PATH that greets, then says nothing
    python3 silent_peer.py mute-tcp          a portal on a loopback port that never answers
    python3 silent_peer.py mute-dns          a name server on 127.0.0.1:53 that never answers

Prints, one line each, flushed: "ready" once it listens ("ready PORT" for mute-tcp),
"connected" for each connection taken, "closed after SECONDS" when the other side ends one
(counted from its connection), "query NAME" for each question the name server gets. Runs until
it is killed.
"""
import json
import os
import selectors
import socket
import sys
import time


def say(line):
    print(line, flush=True)


def question_name(packet):
    labels, at = [], 12
    while at < len(packet) and packet[at]:
        length = packet[at]
        labels.append(packet[at + 1:at + 1 + length].decode("ascii", "replace"))
        at += 1 + length
    return ".".join(labels)


def serve_streams(listener, greeting):
    selector = selectors.DefaultSelector()
    selector.register(listener, selectors.EVENT_READ)
    began = {}
    while True:
        for key, _ in selector.select():
            if key.fileobj is listener:
                connection, _ = listener.accept()
                began[connection] = time.monotonic()
                say("connected")
                if greeting:
                    connection.sendall(greeting)
                selector.register(connection, selectors.EVENT_READ)
            elif not key.fileobj.recv(65536):
                say(f"closed after {time.monotonic() - began.pop(key.fileobj):.3f}")
                selector.unregister(key.fileobj)
                key.fileobj.close()


def main():
    mode = sys.argv[1]
    if mode in ("mute-unix", "greet-unix"):
        path = sys.argv[2]
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(path)
        listener.listen(8)
        say("ready")
        hello = (json.dumps({"v": 1, "type": "hello", "job": os.path.basename(os.path.dirname(path))}) + "\n").encode()
        serve_streams(listener, hello if mode == "greet-unix" else None)
    elif mode == "mute-tcp":
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        say(f"ready {listener.getsockname()[1]}")
        serve_streams(listener, None)
    elif mode == "mute-dns":
        server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        server.bind(("127.0.0.1", 53))
        say("ready")
        while True:
            packet, _ = server.recvfrom(4096)
            say(f"query {question_name(packet)}")
    else:
        sys.exit(f"unknown mode {mode}")


main()
