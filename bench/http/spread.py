#!/usr/bin/env python3
"""How kept connections spread over the workers of a qxhost server (loopback only).

spread.py PORT WORKERS COUNT one-by-one|burst
  one-by-one: each connection asks "/worker" and has its answer before the next opens;
  burst: COUNT connections open at once, then each asks.
Prints the connections per worker and max/mean; closes everything it opened."""
import socket
import sys


def ask(s):
    s.sendall(b"GET /worker HTTP/1.1\r\nHost: x\r\n\r\n")
    got = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            raise SystemExit("closed early: %r" % got)
        got += chunk
        head, sep, body = got.partition(b"\r\n\r\n")
        if sep:
            length = int(head.lower().split(b"content-length:")[1].split(b"\r\n")[0])
            if len(body) >= length:
                return int(body[:length])


def main():
    port, workers, count, mode = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    socks, ids = [], []
    try:
        if mode == "burst":
            socks = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(count)]
            ids = [ask(s) for s in socks]
        else:
            for _ in range(count):
                socks.append(socket.create_connection(("127.0.0.1", port), timeout=10))
                ids.append(ask(socks[-1]))
    finally:
        for s in socks:
            s.close()
    per = [ids.count(w) for w in range(workers)]
    print("%s %d over %d workers: %s max/mean %.2f" % (mode, count, workers, per, max(per) / (count / workers)))


if __name__ == "__main__":
    main()
