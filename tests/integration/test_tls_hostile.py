"""Hostile TLS peers, each bounded in time and memory while other clients
are served: a handshake stopped half way and one sent a byte a second
(both end at the head's deadline, shortened for the test), garbage, a renegotiation request,
records split one byte per read, and a storm of handshakes at once."""
import os
import random
import socket
import ssl
import subprocess
import threading
import time

from harness import Host, TestCase, read_until_close, wait_listening
from tls_files import Pki

PORT = 8443
CONF = {"servers": {"w": {"port": PORT, "tls": {"certificate": "tls/server.pem", "key": "tls/server-key.pem"}}},
        "broadcast_ports": []}
SCRIPT = r'''
local core = require "qxhost.core.core"
return function(name, port, server)
  local s
  s = core.create(port, function(r)
    if r.uri == "/stats" then local t = s:stats() return t.refused .. " " .. t.timeouts end
    return "ok " .. r.uri
  end, {tls = server.config.tls, keep_alive = true})
  while true do s:poll() end
end'''
# The head deadline, shortened for this test: what it checks is that a handshake ends at it.
HEAD_DEADLINE = 3.0
SANITIZED = os.environ.get("QX_SANITIZED") == "1"


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def closed_within(s, seconds):
    """Seconds until the server ended the connection, reading whatever comes; None if it did not."""
    started = time.monotonic()
    s.settimeout(0.5)
    while time.monotonic() - started < seconds:
        try:
            if not s.recv(65536):
                return time.monotonic() - started
        except socket.timeout:
            continue
        except ConnectionError:
            return time.monotonic() - started
    return None


class TlsHostile(TestCase):
    @classmethod
    def setUpClass(cls):
        cls.h = Host(CONF, script=SCRIPT, env={"QXHOST_TEST_HEAD_DEADLINE_MS": str(int(HEAD_DEADLINE * 1000))})
        cls.pki = Pki(os.path.join(cls.h.dir, "tls"))
        cls.pki.pair("server")
        cls.ca = cls.pki.path("ca.pem")
        cls.h.start()
        wait_listening(PORT)

    @classmethod
    def tearDownClass(cls):
        cls.h.stop()

    def context(self):
        return ssl.create_default_context(cafile=self.ca)

    def get(self, path="/"):
        raw = socket.create_connection(("127.0.0.1", PORT), timeout=10)
        with self.context().wrap_socket(raw, server_hostname="localhost") as t:
            t.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % path.encode())
            return read_until_close(t).split(b"\r\n\r\n", 1)[-1]

    def hello_bytes(self):
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        client = self.context().wrap_bio(incoming, outgoing, server_hostname="localhost")
        try:
            client.do_handshake()
        except ssl.SSLWantReadError:
            pass
        return outgoing.read()

    def test_stalled_handshakes_end_at_the_deadline(self):
        hello = self.hello_bytes()
        half = socket.create_connection(("127.0.0.1", PORT))
        half.sendall(hello[: len(hello) // 2])
        trickle = socket.create_connection(("127.0.0.1", PORT))
        trickle.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        started = time.monotonic()
        ends = {}

        def drip():
            for byte in hello:
                try:
                    trickle.send(bytes([byte]))
                except OSError:
                    break
                if trickle.fileno() < 0 or "trickle" in ends:
                    break
                time.sleep(1)
        dripper = threading.Thread(target=drip, daemon=True)
        dripper.start()
        waiters = [threading.Thread(target=lambda n=n, s=s: ends.__setitem__(n, closed_within(s, HEAD_DEADLINE + 8)))
                   for n, s in (("half", half), ("trickle", trickle))]
        for w in waiters:
            w.start()
        served = 0
        while any(w.is_alive() for w in waiters):
            self.assertEqual(self.get("/meanwhile"), b"ok /meanwhile")
            served += 1
            time.sleep(0.5)
        for w in waiters:
            w.join()
        half.close()
        trickle.close()
        print("half handshake closed after %.1f s, a byte a second after %.1f s, %d served meanwhile" % (
            ends["half"] or -1, ends["trickle"] or -1, served))
        # Both count as timeouts (the deadline), not as refusals.
        self.assertGreaterEqual(int(self.get("/stats").split()[1]), 2)
        for name in ("half", "trickle"):
            self.assertIsNotNone(ends[name], name)
            self.assertGreater(ends[name], HEAD_DEADLINE - 1, name)
            self.assertLess(ends[name], HEAD_DEADLINE + 2, name)
        self.assertLess(time.monotonic() - started, HEAD_DEADLINE + 8)

    def test_garbage_is_closed_and_costs_nothing(self):
        rnd = random.Random(29)
        hello = self.hello_bytes()
        refused_before = int(self.get("/stats").split()[0])
        before = rss_kb(self.h.proc.pid)
        shapes = [
            lambda: b"\x16\x03\x01\x02\x00" + rnd.randbytes(512),           # a handshake record of noise
            lambda: b"\x16\x03\x01\xff\xff" + rnd.randbytes(4096),          # a record header promising too much
            lambda: bytes([rnd.randrange(0, 0x41)]) + rnd.randbytes(300),  # neither TLS nor a request line
            lambda: hello[:60] + rnd.randbytes(len(hello) - 60),           # a whole hello that turns to noise
        ]
        times = []
        for i in range(200):
            with socket.create_connection(("127.0.0.1", PORT), timeout=5) as s:
                try:
                    s.sendall(shapes[i % len(shapes)]())
                except ConnectionError:
                    pass
                took = closed_within(s, 5)
                self.assertIsNotNone(took, "shape %d stayed open" % (i % len(shapes)))
                times.append(took)
        after = rss_kb(self.h.proc.pid)
        print("200 garbage connections: slowest close %.2f s, RSS %d -> %d KiB" % (max(times), before, after))
        self.assertLess(max(times), 2)
        if not SANITIZED:  # a sanitizer keeps freed memory in quarantine
            self.assertLess(after - before, 4096)
        self.assertEqual(self.get("/after"), b"ok /after")
        # Every failed handshake counts as a refusal.
        self.assertEqual(int(self.get("/stats").split()[0]) - refused_before, 200)

    def test_renegotiation_is_refused(self):
        out = subprocess.run("(printf 'R\\n'; sleep 2) | openssl s_client -connect 127.0.0.1:%d -tls1_2 -CAfile %s"
                             % (PORT, self.ca), shell=True, capture_output=True, timeout=20)
        self.assertIn(b"no renegotiation", out.stdout + out.stderr)
        self.assertEqual(self.get("/after"), b"ok /after")

    def test_records_one_byte_per_read(self):
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        client = self.context().wrap_bio(incoming, outgoing, server_hostname="localhost")
        s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sent = 0

        def flush():
            nonlocal sent
            for byte in outgoing.read():
                s.send(bytes([byte]))
                sent += 1
                time.sleep(0.0005)  # each byte its own segment, and so its own read

        def pump(step):
            deadline = time.monotonic() + 20
            while True:
                try:
                    result = step()
                    flush()
                    return result
                except ssl.SSLWantReadError:
                    flush()
                    data = s.recv(65536)
                    self.assertTrue(data, "closed")
                    incoming.write(data)
                self.assertLess(time.monotonic(), deadline)
        pump(client.do_handshake)
        client.write(b"GET /bytes HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        flush()
        answer = b""
        while not answer.endswith(b"ok /bytes"):
            answer += pump(lambda: client.read(65536))
        s.close()
        print("%d bytes sent one per segment" % sent)
        self.assertIn(b"HTTP/1.1 200 OK", answer)

    def test_handshake_storm(self):
        # More handshakes at once than a pass begins: the ones left over begin in later passes.
        results, count = [], 120
        def one(i):
            try:
                results.append(self.get("/%d" % i) == b"ok /%d" % i)
            except Exception as e:  # noqa: BLE001
                results.append(repr(e))
        threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
        started = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        print("%d handshakes at once in %.2f s" % (count, time.monotonic() - started))
        self.assertEqual(results, [True] * count)
