"""Slow and idle clients: thousands of connections that stall mid-head, stay
silent, or trickle a body byte by byte, must not slow down a normal client; the
stalled ones are closed at their head's deadline, the silent ones once idle."""
import os
import resource
import select
import socket
import threading
import time
import unittest

from stresslib import FULL, SANITIZED, harness, rss_kib, scaled, serving_script, start_server, summary

PORT = harness.PORT
REQUEST = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"
ANSWER = b"HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nok!\r\n0\r\n\r\n"


def open_stalled(count, first_bytes):
    socks = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
        s.sendall(first_bytes)
        socks.append(s)
    return socks


def timed_requests(count):
    """Sequential requests from a normal client: (latencies in ms, failures)."""
    latencies, failures = [], 0
    for _ in range(count):
        start = time.perf_counter()
        try:
            got = harness.exchange(PORT, REQUEST, timeout=5)
        except OSError:
            got = b""
        latencies.append((time.perf_counter() - start) * 1000)
        failures += not harness.is_answer(got, ANSWER)
    return latencies, failures


def p99(values):
    ordered = sorted(values)
    return ordered[int(len(ordered) * 0.99) - 1]


def closed_by_server(socks, timeout):
    """Counts sockets that the server has closed (EOF) within timeout."""
    deadline = time.monotonic() + timeout
    pending = {s.fileno(): s for s in socks}
    poller = select.poll()
    for fd in pending:
        poller.register(fd, select.POLLIN)
    closed = 0
    while pending and time.monotonic() < deadline:
        for fd, _ in poller.poll(500):
            try:
                data = pending[fd].recv(100)
            except OSError:
                data = b""
            if not data:
                closed += 1
                poller.unregister(fd)
                del pending[fd]
    return closed


# The short form shortens the head deadline and the idle time (test_http_idle
# waits on the real ones), yet keeps them past the time the normal client is
# measured, so that every stalled connection is still open while it is.
DEADLINE_S = scaled(12 if SANITIZED else 6, 30)
SHORT_DEADLINES = {} if FULL else {"QXHOST_TEST_HEAD_DEADLINE_MS": str(DEADLINE_S * 1000),
                                   "QXHOST_TEST_IDLE_MS": str(DEADLINE_S * 1000)}


class SlowClients(harness.TestCase):
    def test_stalled_heads(self):
        stalled_count, silent_count = scaled(1000, 5000), scaled(200, 1000)
        h = start_server(self, 'return "ok!"', env=SHORT_DEADLINES)
        # Taken before the first connect: the server's clock starts at its accept.
        opened = time.monotonic()
        socks = open_stalled(stalled_count, b"GET /stalled HTTP/1.1\r\nHost: x\r\nX-Half: ")
        socks += open_stalled(silent_count, b"")
        self.addCleanup(lambda: [s.close() for s in socks])
        latencies, failures = timed_requests(scaled(2000, 10000))
        measured = time.monotonic() - opened
        worst = p99(latencies)
        early = closed_by_server(socks, timeout=0.1)  # before any deadline: none
        # Nothing was sent on the stalled connections since they opened.
        closed = closed_by_server(socks, timeout=max(0, opened + DEADLINE_S + 5 - time.monotonic()) + 5)
        summary("slow-heads", stalled=stalled_count, silent=silent_count, normal_requests=len(latencies),
                failed=failures, p99_ms="%.1f" % worst, measured_s="%.1f" % measured, closed_early=early,
                closed_by_deadlines=closed, lost=failures)
        self.assertLess(measured, DEADLINE_S, "the stalled connections reached their deadlines while measured")
        self.assertEqual(early, 0)
        self.assertEqual(failures, 0)
        self.assertLess(worst, 50.0)
        self.assertEqual(closed, len(socks))
        self.assertIsNone(h.proc.poll())

    def test_trickled_bodies(self):
        trickling = scaled(200, 1000)
        seconds = scaled(5, 60)
        h = start_server(self, 'return "ok!"')
        socks = open_stalled(trickling, b"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n")
        self.addCleanup(lambda: [s.close() for s in socks])
        before = rss_kib(h.proc.pid)
        stop = threading.Event()

        def trickle():
            while not stop.is_set():
                for s in socks:
                    try:
                        s.send(b"x")
                    except OSError:
                        pass
                stop.wait(0.05)

        feeder = threading.Thread(target=trickle)
        feeder.start()
        latencies, failures = [], 0
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            l, f = timed_requests(100)
            latencies += l
            failures += f
        stop.set()
        feeder.join()
        after = rss_kib(h.proc.pid)
        worst = p99(latencies)
        summary("trickle-bodies", trickling=trickling, seconds=seconds, normal_requests=len(latencies),
                failed=failures, p99_ms="%.1f" % worst, rss_growth_kib=after - before, lost=failures)
        self.assertEqual(failures, 0)
        self.assertLess(worst, 50.0)
        self.assertIsNone(h.proc.poll())


class DescriptorExhaustion(harness.TestCase):
    def test_full_descriptor_table_does_not_spin(self):
        h = start_server(self, 'return "ok!"',
                         preexec=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64)))
        socks = open_stalled(100, b"GET / HTTP/1.1\r\nHost: x\r\n")  # more than the server can hold
        self.addCleanup(lambda: [s.close() for s in socks])

        before = cpu_seconds(h.proc.pid)
        time.sleep(2)
        used = cpu_seconds(h.proc.pid) - before
        for s in socks:
            s.close()
        time.sleep(0.2)
        self.assertAnswer(harness.exchange(PORT, REQUEST), ANSWER)
        summary("descriptor-exhaustion", connections=100, fd_limit=64, cpu_share="%.2f" % (used / 2))
        self.assertLess(used, 0.5, "spinning while out of descriptors: %.2f s of CPU in 2 s" % used)

    def test_three_servers_out_of_descriptors_do_not_spin(self):
        # The server threads share one descriptor table: a descriptor one
        # thread frees may be taken by another before it can use it.
        ports = (8080, 8081, 8082)
        conf = {"servers": {"s%d" % p: {"port": p} for p in ports}, "broadcast_ports": []}
        h = self.host(conf, script=serving_script('return "ok!"'))
        h.preexec = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (48, 48))
        h.start()
        for p in ports:
            harness.wait_listening(p)
        socks = []
        self.addCleanup(lambda: [s.close() for s in socks])
        for p in ports:
            for _ in range(60):
                s = socket.create_connection(("127.0.0.1", p), timeout=10)
                s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
                socks.append(s)
        time.sleep(0.5)
        before = cpu_seconds(h.proc.pid)
        time.sleep(2)
        used = cpu_seconds(h.proc.pid) - before
        for s in socks:
            s.close()
        time.sleep(0.7)  # accepting resumes within half a second
        for p in ports:
            self.assertAnswer(harness.exchange(p, REQUEST), ANSWER)
        summary("descriptor-exhaustion-3", servers=3, connections=180, fd_limit=48, cpu_share="%.2f" % (used / 2))
        self.assertLess(used, 0.5, "spinning while out of descriptors: %.2f s of CPU in 2 s" % used)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class WebSocketOutput(harness.TestCase):
    def test_frames_from_clients_that_never_read_keep_memory_bounded(self):
        # Each empty frame is answered with 4 KiB: without a cap one read of
        # two-byte frames queues 128 MiB.
        h = start_server(self, 'return string.rep("x", 4096)')
        upgrade = (b"GET /ws HTTP/1.1\r\nHost: x\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   b"Sec-WebSocket-Version: 13\r\n\r\n")
        before = rss_kib(h.proc.pid)
        socks = []
        self.addCleanup(lambda: [s.close() for s in socks])
        frames = b"\x81\x00" * 65536
        for _ in range(10):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", PORT))
            s.settimeout(0.5)
            socks.append(s)
            try:
                s.sendall(upgrade + frames)
            except OSError:
                pass
        time.sleep(3)
        growth = rss_kib(h.proc.pid) - before
        summary("websocket-output-cap", clients=10, frames_each=65536, rss_growth_kib=growth)
        self.assertIsNone(h.proc.poll())
        self.assertLess(growth, 64 * 1024, "queued output grew by %d KiB" % growth)
        for s in socks:
            s.close()
        time.sleep(0.2)
        self.assertAnswer(harness.exchange(PORT, REQUEST), b"HTTP/1.1 200 OK\r\nConnection: close\r\n"
                         b"Transfer-Encoding: chunked\r\n\r\n1000\r\n" + b"x" * 4096 + b"\r\n0\r\n\r\n")


if __name__ == "__main__":
    unittest.main()
