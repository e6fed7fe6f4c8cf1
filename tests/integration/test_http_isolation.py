"""One client's bytes reach only its own handler: while client A's body is
pending, client B's head is refused after its header lines were read; then
A's body arrives, and A's handler must see A's method, uri and headers alone.
Raw sockets against the real binary, on a close-mode and a keep-alive server."""
import re
import socket
import time
import unittest

from harness import Host, TestCase, connect, read_until_close, recv_exactly, undated, wait_listening
from http_scripts import chunked

CLOSE_PORT, KEPT_PORT = 8080, 8081
CONF = {"servers": {"close": {"port": CLOSE_PORT}, "kept": {"port": KEPT_PORT}}, "broadcast_ports": []}
SCRIPT = r'''
local core = require "qxhost.core.core"
return function(name, port)
  local server = core.create(port, function(r)
    local t = {}
    for k, v in pairs(r.http_headers) do t[#t + 1] = k .. "=" .. v end
    table.sort(t)
    return r.request_method .. "|" .. r.uri .. "|" .. table.concat(t, ";") .. "|" .. r.content
  end, {keep_alive = name == "kept"})
  while true do server:poll() end
end'''

ALICE_HEAD = b"POST /alice HTTP/1.1\r\nHost: alice\r\nAuthorization: Bearer ALICE\r\nContent-Length: 5\r\n\r\n"
ALICE_SEEN = b"POST|/alice|Authorization=Bearer ALICE;Content-Length=5;Host=alice|hello"
BOB_LINES = b"Host: bob\r\nAuthorization: Bearer BOB-SECRET-TOKEN\r\nX-Token: bob\r\n"


def bob(line, version=b"1.1"):
    return b"GET /bob HTTP/" + version + b"\r\n" + BOB_LINES + line + b"\r\n"


# B's head in two reads, the second with 60000 bytes behind it: B's input
# grows past the 64 KiB a connection keeps, so its buffer is freed at the refusal.
LARGE = [b"GET /bob HTTP/1.1\r\n" + BOB_LINES + b"X-Pad: " + b"b" * 12000 + b"\r\n",
         b"Content-Length: 999999999999\r\n\r\n" + b"b" * 60000]

# (label, B's pieces, sent with a pause between them, and B's status)
REFUSALS = [
    ("413 for a length over the cap", [bob(b"Content-Length: 999999999999\r\n")], b"413 Request Entity Too Large"),
    ("400 for a length that is not a number", [bob(b"Content-Length: 5x\r\n")], b"400 Bad Request"),
    ("400 for a length with a coding", [bob(b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n")],
     b"400 Bad Request"),
    ("400 for two Hosts", [bob(b"Host: bob2\r\n")], b"400 Bad Request"),
    ("501 for an unknown coding", [bob(b"Transfer-Encoding: gzip\r\n")], b"501 Not Implemented"),
    ("505 for version 2.0", [bob(b"", b"2.0")], b"505 HTTP Version Not Supported"),
    ("413 after over 64 KiB of input", LARGE, b"413 Request Entity Too Large"),
]


def read_framed(s):
    """One response framed by its Content-Length, whatever that says."""
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = s.recv(65536)
        if not chunk:
            return got
        got += chunk
    head = got.split(b"\r\n\r\n", 1)[0]
    length = re.search(rb"\r\nContent-Length: (\d+)", head)
    return recv_exactly(s, len(head) + 4 + int(length.group(1)) if length else len(got), have=got)


class Isolation(TestCase):
    def answer(self, s, kept, body):
        """A's answer: framed by length on the kept server, chunked on the other."""
        if kept:
            return undated(read_framed(s)), (b"HTTP/1.1 200 OK\r\nKeep-Alive: timeout=30\r\n"
                                             b"Content-Length: %d\r\n\r\n" % len(body) + body)
        return undated(read_until_close(s)), chunked(body)

    def warm(self, port):
        # A server that has served before, as every running one has: its
        # buffers have room, so A's body lands beside A's head.
        with connect(port) as s:
            s.sendall(b"GET /warm HTTP/1.1\r\nHost: w\r\nConnection: close\r\nX-Pad: " + b"w" * 2000 + b"\r\n\r\n")
            read_until_close(s)

    def check(self, qx, port, kept, pieces, status):
        self.warm(port)
        with connect(port) as a, connect(port) as b:
            a.sendall(ALICE_HEAD)
            time.sleep(0.2)  # the server has read A's head
            for i, piece in enumerate(pieces):
                if i:
                    time.sleep(0.2)
                b.sendall(piece)
            b.shutdown(socket.SHUT_WR)
            self.assertAnswer(read_until_close(b),
                             b"HTTP/1.1 " + status + b"\r\nConnection: close\r\nContent-Length: 0\r\n\r\n")
            a.sendall(b"hello")
            got, want = self.answer(a, kept, ALICE_SEEN)
            if got != want:  # the start says whose head A's handler read; a sanitizer says why it ended
                time.sleep(0.2)
                err = qx.stderr
                at = err.find(b"ERROR")
                self.fail("A's answer is %r; qxhost's stderr: %r"
                          % (got[:200], err[at:][:300] if at >= 0 else err[-300:]))

    def test_a_refused_head_leaves_nothing_for_a_waiting_request(self):
        for port, kept in ((CLOSE_PORT, False), (KEPT_PORT, True)):
            for label, pieces, status in REFUSALS:
                with self.subTest(label, server="kept" if kept else "close"):
                    # A process of its own, so that one that fails cannot take the next case with it.
                    with Host(CONF, script=SCRIPT) as qx:
                        wait_listening(port)
                        self.check(qx, port, kept, pieces, status)


if __name__ == "__main__":
    unittest.main()
