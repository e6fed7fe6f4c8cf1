"""The process-wide budget for request bodies held in memory ("body_memory"):
a body that would pass it gets 503 with Retry-After before its bytes are read
(instead of 100 Continue), a chunked body when its growth would pass it; the
budget is shared by every server thread, and what a request took comes back
when its body is answered, dropped with its connection, or followed by the
next request on a kept connection."""
import socket
import time

from harness import TestCase, read_until_close, recv_answer, undated, wait_listening
from http_scripts import chunked

BUDGET = 1 << 20
A, B = 8080, 8081  # two servers, so two threads
KEPT = 10  # each also serves kept connections on its port + KEPT
CONF = {"servers": {"a": {"port": A}, "b": {"port": B}}, "broadcast_ports": [], "body_memory": BUDGET}
SCRIPT = r'''
local core = require "qxhost.core.core"
return function(name, port)
  local function handler(r) return tostring(#r.content) end
  local close = core.create(port, handler)
  local kept = core.create(tostring(port + 10), handler, {keep_alive = true})
  while true do close:poll() kept:poll() end
end'''
REFUSED = b"HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"
CONTINUE = b"HTTP/1.1 100 Continue\r\n\r\n"


def head(length=None, expect=True, te=False):
    h = b"POST /up HTTP/1.1\r\nHost: x\r\n"
    if length is not None:
        h += b"Content-Length: %d\r\n" % length
    if te:
        h += b"Transfer-Encoding: chunked\r\n"
    return h + (b"Expect: 100-continue\r\n" if expect else b"") + b"\r\n"


def chunks(total, size=64 * 1024):
    out = b""
    while total:
        n = min(size, total)
        out += b"%x\r\n" % n + b"c" * n + b"\r\n"
        total -= n
    return out + b"0\r\n\r\n"


def recv_head(s, timeout=5.0):
    """Bytes up to and with the first empty line."""
    s.settimeout(timeout)
    got = b""
    while b"\r\n\r\n" not in got:
        more = s.recv(4096)
        if not more:
            break
        got += more
    return got


def kept_answer(length):
    return b"HTTP/1.1 200 OK\r\nKeep-Alive: timeout=30\r\nContent-Length: %d\r\n\r\n%d" % (len(str(length)), length)


class BodyBudget(TestCase):
    def setUp(self):
        self.qx = self.host(CONF, script=SCRIPT).start()
        for port in (A, B, A + KEPT, B + KEPT):
            wait_listening(port)

    def hold(self, port, length, sent=100 * 1024):
        """A connection whose body is let in and partly sent: it holds length of the budget."""
        s = self.connect(port)
        s.sendall(head(length))
        self.assertEqual(recv_head(s), CONTINUE)
        s.sendall(b"h" * sent)
        return s

    def accepted_within(self, port, length, seconds=2.0):
        """Asks for 100 Continue until it comes; the upload then completes."""
        deadline = time.monotonic() + seconds
        while True:
            s = self.connect(port)
            s.sendall(head(length))
            first = recv_head(s)
            if first == CONTINUE:
                s.sendall(b"u" * length)
                return undated(read_until_close(s)) == chunked(str(length).encode())
            self.assertAnswer(first + read_until_close(s), REFUSED)
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)

    def test_exact_answers_at_the_bound(self):
        # (label, bytes sent, exact bytes back)
        cases = [
            ("a length over the budget asks for 100-continue: 503 instead", head(BUDGET + 1), REFUSED),
            ("a length over the budget without Expect: 503 before the body", head(BUDGET + 1, expect=False), REFUSED),
            ("a length of the whole budget", head(BUDGET) + b"x" * BUDGET,
             CONTINUE + chunked(b"%d" % BUDGET)),
            ("a chunked body that grows past the budget", head(te=True, expect=False) + chunks(BUDGET + 1), REFUSED),
            ("a chunked body of the whole budget", head(te=True, expect=False) + chunks(BUDGET),
             chunked(b"%d" % BUDGET)),
        ]
        for label, sent, expected in cases:
            with self.subTest(label):
                s = self.connect(A)
                s.sendall(sent)
                self.assertAnswer(read_until_close(s), expected)

    def test_one_budget_for_every_server_thread(self):
        held = self.hold(A, 700 * 1024)
        for port in (B, B + KEPT, A):
            with self.subTest(port=port):
                s = self.connect(port)
                s.sendall(head(400 * 1024))
                self.assertAnswer(read_until_close(s), REFUSED)
        # A body inside what is left is let in meanwhile.
        self.assertTrue(self.accepted_within(B, 300 * 1024, seconds=0))
        held.sendall(b"h" * (600 * 1024))
        self.assertAnswer(read_until_close(held), chunked(b"%d" % (700 * 1024)))
        self.assertTrue(self.accepted_within(B, 700 * 1024, seconds=0))

    def test_a_dropped_body_gives_its_share_back(self):
        for how in ("close", "reset", "close before any body byte"):
            with self.subTest(how):
                held = self.hold(A, 900 * 1024, sent=0 if how.endswith("byte") else 100 * 1024)
                if how == "reset":
                    held.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
                held.close()
                self.assertTrue(self.accepted_within(B, 900 * 1024))

    def test_kept_connections_give_each_body_back_before_the_next(self):
        length = 700 * 1024
        s = self.connect(A + KEPT)
        for i in range(3):
            with self.subTest(request=i):
                s.sendall(head(length))
                self.assertEqual(recv_head(s), CONTINUE)
                s.sendall(b"k" * length)
                want = kept_answer(length)
                self.assertEqual(recv_answer(s, want), want)
        # Pipelined: the second head is taken once the first body is answered.
        p = self.connect(B + KEPT)
        p.sendall((head(length, expect=False) + b"p" * length) * 2)
        want = kept_answer(length) * 2
        self.assertEqual(recv_answer(p, want), want)
