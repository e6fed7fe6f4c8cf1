"""The access log: the exact combined-format line of each kind of answered
request, what GoAccess makes of them, and whole lines from several threads."""
import datetime
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from harness import Host, TestCase, exchange, get, read_until_close, recv_exactly, wait_listening
from http_scripts import UPGRADE, ws_frame

PORT = 8090  # closing server; PORT + 1 keeps connections and speaks WebSocket
QUIET = PORT + 10  # a server without the log, same script
SCRIPT = r'''
local core = require "qxhost.core.core"
return function(name, port)
  local function handler(r)
    if r.is_websocket then return r.content end
    if r.uri == "/404" then r:set_status(404) return "nf" end
    if r.uri == "/raise" then error("raised", 0) end
    return "hello"
  end
  local close = core.create("127.0.0.1:" .. port, handler)
  local kept = core.create("127.0.0.1:" .. (port + 1), handler, {keep_alive = true, websocket = true, max_body = 1024})
  while true do close:poll() kept:poll() end
end'''
CONF = {"servers": {"web": {"port": PORT, "access_log": True}, "quiet": {"port": QUIET}}, "broadcast_ports": []}
ZONE = ("XYZ-05:30", "+0530")  # a zone with minutes, east of UTC
LINE = re.compile(rb"^127\.0\.0\.1 - - \[([^\]]*)\] (.*)$")


def upgrade(version=b"13", key=True):
    head = UPGRADE.replace(b"Sec-WebSocket-Version: 13", b"Sec-WebSocket-Version: " + version)
    head = head.replace(b"Host: x\r\n", b"Host: x\r\nUser-Agent: ws-client/1\r\n")
    return head if key else head.replace(b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", b"")


def websocket_session(port):
    """The handshake, one message and its echo, then a close: one line, the 101's."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(upgrade())
        got = b""
        while b"\r\n\r\n" not in got:
            got += s.recv(4096)
        s.sendall(ws_frame(b"not logged", True))
        recv_exactly(s, 2 + len(b"not logged"), have=got.partition(b"\r\n\r\n")[2])


def unanswered(port):
    """A head that never ends, its connection closed: nothing was answered."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(b"GET /never-finished HTTP/1.1\r\n")


def pipelined(port):
    """Two requests on one kept connection: two lines, in order."""
    return exchange(port, get(b"/one") + get(b"/two", headers=b"Connection: close\r\n"))


LONG = b"u" * 10240
# (label, what the client does, the line after the time stamp)
CASES = [
    ("quotes and backslashes in the target and headers",
     lambda: exchange(PORT, get(b'/a"b\\c?d="e"', headers=b'Referer: http://r/"x"\r\nUser-Agent: agent "q" \\ 1\r\n')),
     rb'"GET /a\x22b\x5Cc?d=\x22e\x22 HTTP/1.1" 200 5 "http://r/\x22x\x22" "agent \x22q\x22 \x5C 1"'),
    ("UTF-8 bytes", lambda: exchange(PORT, get("/é?q=ü".encode(), headers="User-Agent: Mozilla/5.0 (ü)\r\n".encode())),
     rb'"GET /\xC3\xA9?q=\xC3\xBC HTTP/1.1" 200 5 "-" "Mozilla/5.0 (\xC3\xBC)"'),
    ("a control byte: refused, the line as read", lambda: exchange(PORT, get(b"/a\x01b")),
     rb'"GET /a\x01b HTTP/1.1" 400 0 "-" "-"'),
    ("DEL", lambda: exchange(PORT, get(b"/\x7f", headers=b"User-Agent: u\r\n")), rb'"GET /\x7F HTTP/1.1" 400 0 "-" "-"'),
    ("the handler's status and body", lambda: exchange(PORT, get(b"/404")), rb'"GET /404 HTTP/1.1" 404 2 "-" "-"'),
    ("a handler that raises", lambda: exchange(PORT, get(b"/raise")), rb'"GET /raise HTTP/1.1" 500 0 "-" "-"'),
    ("HEAD: no body bytes", lambda: exchange(PORT, get(b"/h", method=b"HEAD")), rb'"HEAD /h HTTP/1.1" 200 0 "-" "-"'),
    ("HTTP/1.0, no headers", lambda: exchange(PORT, b"GET /old HTTP/1.0\r\n\r\n"), rb'"GET /old HTTP/1.0" 200 5 "-" "-"'),
    ("empty lines before the request", lambda: exchange(PORT, b"\r\n\n" + get(b"/lead")),
     rb'"GET /lead HTTP/1.1" 200 5 "-" "-"'),
    ("an absolute-form target as sent", lambda: exchange(PORT, b"GET http://h:1/p?q HTTP/1.1\r\nHost: h:1\r\n\r\n"),
     rb'"GET http://h:1/p?q HTTP/1.1" 200 5 "-" "-"'),
    ("a 10 KiB target, whole", lambda: exchange(PORT, get(b"/" + LONG)), b'"GET /' + LONG + b' HTTP/1.1" 200 5 "-" "-"'),
    ("a version refused", lambda: exchange(PORT, b"GET / HTTP/2.0\r\n\r\n"), rb'"GET / HTTP/2.0" 505 0 "-" "-"'),
    ("a request line past the head limit, as far as read",
     lambda: exchange(PORT, b"GET /" + b"v" * 20000), b'"GET /' + b"v" * (16384 - 5) + b'" 414 0 "-" "-"'),
    ("a head past the limit",
     lambda: exchange(PORT, get(b"/big", headers=b"User-Agent: big\r\nX: " + b"h" * 17000 + b"\r\n")),
     rb'"GET /big HTTP/1.1" 431 0 "-" "-"'),
    ("a body over the cap, refused with its head's headers",
     lambda: exchange(PORT + 1, get(b"/up", method=b"POST", headers=b"User-Agent: up\r\nContent-Length: 2048\r\n")),
     rb'"POST /up HTTP/1.1" 413 0 "-" "up"'),
    ("bad chunk framing, refused after the head",
     lambda: exchange(PORT, get(b"/c", method=b"POST", headers=b"User-Agent: ch\r\nTransfer-Encoding: chunked\r\n")
                      + b"zz\r\n"),
     rb'"POST /c HTTP/1.1" 400 0 "-" "ch"'),
    ("an unknown transfer coding", lambda: exchange(PORT, get(b"/t", method=b"POST", headers=b"Transfer-Encoding: gzip\r\n")),
     rb'"POST /t HTTP/1.1" 501 0 "-" "-"'),
    ("100-continue, then the body",
     lambda: exchange(PORT, [get(b"/form", method=b"POST", headers=b"Content-Length: 3\r\nExpect: 100-continue\r\n"),
                             b"abc"], pause=0.2),
     rb'"POST /form HTTP/1.1" 200 5 "-" "-"'),
    ("an upgrade: its 101, not its messages", lambda: websocket_session(PORT + 1),
     rb'"GET /ws?room=1 HTTP/1.1" 101 0 "-" "ws-client/1"'),
    ("an upgrade of another version", lambda: exchange(PORT + 1, upgrade(b"8")),
     rb'"GET /ws?room=1 HTTP/1.1" 426 0 "-" "ws-client/1"'),
    ("an upgrade without a key", lambda: exchange(PORT + 1, upgrade(key=False)),
     rb'"GET /ws?room=1 HTTP/1.1" 400 0 "-" "ws-client/1"'),
    ("two requests on a kept connection", lambda: pipelined(PORT + 1),
     rb'"GET /one HTTP/1.1" 200 5 "-" "-"' + b"\n" + rb'"GET /two HTTP/1.1" 200 5 "-" "-"'),
    ("a head closed unanswered: no line", lambda: unanswered(PORT), None),
    ("a server without the log: no line", lambda: exchange(QUIET, get(b"/quiet")), None),
]


class AccessLog(TestCase):
    @classmethod
    def setUpClass(cls):
        qx = Host(CONF, script=SCRIPT, env={"TZ": ZONE[0]})
        try:
            qx.start()
            for port in (PORT, PORT + 1, QUIET):
                wait_listening(port)
            start = len(qx.output)
            cls.began = time.time()
            for _, act, _ in CASES:
                act()
            cls.ended = time.time()
            want = sum(line.count(b"\n") + 1 for _, _, line in CASES if line is not None)
            deadline = time.monotonic() + 10
            while len(cls.lines(qx.output[start:])) < want and time.monotonic() < deadline:
                time.sleep(0.05)
            cls.output = qx.output[start:]
        finally:
            qx.stop()

    @staticmethod
    def lines(output):
        # The wait_listening probes are connections without a request: they log nothing.
        return [line for line in output.split(b"\n") if LINE.match(line)]

    def test_exact_lines(self):
        expected = b"\n".join(line for _, _, line in CASES if line is not None).split(b"\n")
        got = [LINE.match(line) for line in self.lines(self.output)]
        self.assertEqual([m.group(2) for m in got], expected)
        for m in got:
            stamp = m.group(1).decode()
            self.assertTrue(stamp.endswith(" " + ZONE[1]), stamp)
            at = datetime.datetime.strptime(stamp, "%d/%b/%Y:%H:%M:%S %z").timestamp()
            # Whole seconds, and the stamp's clock may be a coarse one a tick behind.
            self.assertTrue(int(self.began) - 1 <= at <= self.ended + 1, (stamp, self.began, self.ended))
        # The handler's error is reported apart, on a line of its own. It goes out
        # at once, while the access lines wait for their pass's end: it may come
        # before lines of requests answered earlier in the same pass.
        self.assertIn(b"server 'web': GET /raise: raised", self.output.split(b"\n"))

    def test_goaccess_reads_them(self):
        if not shutil.which("goaccess"):
            self.skipTest("goaccess is not installed")
        # GoAccess reads a line in pieces of at most 4 KiB, each piece then a
        # line of its own that fails: the long targets are left out.
        lines = [line for line in self.lines(self.output) if len(line) < 4096]
        self.assertEqual(len(lines), len(self.lines(self.output)) - 2)
        work = tempfile.mkdtemp(prefix="qxhost-goaccess-")
        self.addCleanup(shutil.rmtree, work, True)
        log = os.path.join(work, "access.log")
        with open(log, "wb") as f:
            f.write(b"\n".join(lines) + b"\n")
        report = os.path.join(work, "report.json")
        subprocess.run(["goaccess", log, "--log-format=COMBINED", "--no-global-config", "-o", report],
                       check=True, capture_output=True, timeout=60)
        with open(report) as f:
            general = json.load(f)["general"]
        self.assertEqual((general["valid_requests"], general["failed_requests"]), (len(lines), 0))
        sizes = [int(LINE.match(line).group(2).rsplit(b'" ', 3)[1].split(b" ")[1]) for line in lines]
        self.assertEqual(general["bandwidth"], sum(sizes))


# Lines longer than a pipe takes at once, from two server threads, while one
# script leaves the start of a line in standard output's buffer at every
# return: every line arrives whole, none glued to another.
BUSY_SCRIPT = r'''
local core = require "qxhost.core.core"
return function(name, port)
  local server = core.create("127.0.0.1:" .. port, function(r)
    if name == "a" then io.write("handled by a ", #r.uri, "\n", "pending... ") end
    return "ok"
  end)
  while true do server:poll() end
end'''


class WholeLines(TestCase):
    def test_threads_never_interleave(self):
        conf = {"servers": {"a": {"port": PORT + 20, "access_log": True}, "b": {"port": PORT + 21, "access_log": True}},
                "broadcast_ports": []}
        per_client, clients = 40, 4
        with self.host(conf, script=BUSY_SCRIPT) as qx:
            wait_listening(PORT + 20)
            wait_listening(PORT + 21)
            start = len(qx.output)
            failures = []

            def client(port, n):
                try:
                    for i in range(per_client):
                        target = b"/%d-%d-" % (n, i) + b"w" * 9000
                        if not exchange(port, get(target)).startswith(b"HTTP/1.1 200 OK\r\n"):
                            failures.append(target[:20])
                except OSError as e:
                    failures.append(e)

            threads = [threading.Thread(target=client, args=(PORT + 20 + n % 2, n)) for n in range(clients)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(60)
            self.assertEqual(failures, [])
            total = per_client * clients
            deadline = time.monotonic() + 10
            while qx.output[start:].count(b"\n") < total * 3 // 2 and time.monotonic() < deadline:
                time.sleep(0.05)
            out = qx.output[start:]
        logged, handled = set(), 0
        for line in out.split(b"\n")[:-1]:  # the last is the start left pending
            m = re.fullmatch(rb'127\.0\.0\.1 - - \[[^\]]*\] "GET /(\d+)-(\d+)-(w+) HTTP/1\.1" 200 2 "-" "-"', line)
            if m:
                self.assertEqual(len(m.group(3)), 9000)
                logged.add((int(m.group(1)), int(m.group(2))))
            else:
                self.assertTrue(re.fullmatch(rb"(pending\.\.\. )?handled by a 9\d\d\d", line), line[:160])
                handled += 1
        self.assertEqual((len(logged), handled), (total, total // 2))


if __name__ == "__main__":
    unittest.main()
