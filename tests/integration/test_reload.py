"""SIGHUP: a new generation of servers takes over the listening sockets of
the old one, which drains; nothing a client does fails meanwhile. Reloads
that cannot load keep the old generation serving."""
import os
import random
import signal
import socket
import subprocess
import threading
import time
import unittest

from harness import QXHOST, strip_scan_lines
from lifecycle_scripts import (CLOSE_1001, CONF, PORT, TestCase, body_of, get, read_kept, start_notified,
                               read_until_close, recv_exactly, versioned, wrk_requests,
                               wrk_socket_errors, ws_connect, ws_message)

SANITIZED = os.environ.get("QX_SANITIZED") == "1"
REQUEST = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"


def thread_count(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


class Reload(TestCase):
    def serving(self, script=None, conf=CONF):
        return start_notified(self, self.host(conf, script=script or versioned("v1")))

    def reload(self, h, script=None, conf=None):
        """Writes what the reload loads, sends SIGHUP, waits for the READY=1 after it."""
        if script is not None:
            h.write("qxhost/core.lua", script)
        if conf is not None:
            h.write("qxhost.conf", conf)
        after = len(self.notify.messages)
        h.proc.send_signal(signal.SIGHUP)
        i = self.notify.wait_for("RELOADING=1", after=after)
        return self.notify.wait_for("READY=1", after=i + 1)

    def assert_serves(self, version, times=20):
        """Answers come from version, every one of them once the first has (READY=1 is sent
        when the old generation is told to stop; it stops accepting at its next poll)."""
        deadline = time.monotonic() + 2
        while body_of(get()) != version and time.monotonic() < deadline:
            time.sleep(0.005)
        for _ in range(times):
            self.assertEqual(body_of(get()), version)

    def test_reload_under_load(self):
        h = self.serving()
        clients, stop = 3 if SANITIZED else 8, threading.Event()
        tally = {"ok": 0, "v1": 0, "v2": 0}
        failures = []
        last = {}
        lock = threading.Lock()

        def client(n):
            while not stop.is_set():
                try:
                    body = body_of(get(timeout=10))
                except OSError as e:  # refused, reset, timed out
                    body, error = None, repr(e)
                else:
                    error = "incomplete answer"
                with lock:
                    if body in (b"v1\n", b"v2\n"):
                        tally["ok"] += 1
                        tally[body[:2].decode()] += 1
                        last[n] = body
                    else:
                        failures.append(error)

        threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
        for t in threads:
            t.start()
        try:
            for i in range(20):
                time.sleep(0.15)
                self.reload(h, versioned("v2" if i % 2 == 0 else "v1"))
            time.sleep(0.3)
        finally:
            stop.set()
            for t in threads:
                t.join(20)
        print("reload under load: %d answers (%d v1, %d v2), %d failures, %d clients, 20 reloads"
              % (tally["ok"], tally["v1"], tally["v2"], len(failures), clients))
        self.assertEqual(failures, [])
        self.assertGreater(tally["v1"], 100)
        self.assertGreater(tally["v2"], 100)
        # The 20th reload loaded v1: every client's last answers came from it.
        self.assertEqual(set(last.values()), {b"v1\n"})
        self.assert_serves(b"v1\n")
        h.proc.send_signal(signal.SIGTERM)
        out, status = h.wait_exit(10)
        self.assertEqual(status, 0)
        self.assertEqual(out.count(b"server 'web' starting...\n"), 21)
        self.assertEqual(out.count(b"cleanup: qxhost is stopping\n"), 21)

    def test_wrk_keep_alive_across_reloads(self):
        # Kept connections are busy all the time: the old servers' drain meets requests that
        # have reached the socket and not been read, and must answer them, not reset them.
        h = self.serving(versioned("v1", keep_alive=True))
        seconds = 30 if os.environ.get("QX_STRESS_FULL") == "1" else 8
        wrk = subprocess.Popen(["wrk", "-t2", "-c64", "-d%ds" % seconds, "http://127.0.0.1:%d/" % PORT],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        reloads = 0
        try:
            time.sleep(0.5)
            while reloads < seconds - 1:
                self.reload(h, versioned("v2" if reloads % 2 == 0 else "v1", keep_alive=True))
                reloads += 1
                time.sleep(1)
        finally:
            out, err = wrk.communicate(timeout=seconds + 20)
        errors = wrk_socket_errors(out)
        print("wrk keep-alive, 64 connections, %d s, %d reloads: %d requests, socket errors %s"
              % (seconds, reloads, wrk_requests(out), errors))
        self.assertEqual(wrk.returncode, 0, err)
        self.assertEqual(errors, {"connect": 0, "read": 0, "write": 0, "timeout": 0}, out)
        self.assertNotIn(b"Non-2xx", out)
        self.assertGreater(wrk_requests(out), 1000, out)

    def test_a_request_as_the_drain_begins_is_answered(self):
        # READY=1 is sent as the old generation is told to stop: the request crosses the
        # beginning of its drain, on a connection the drain sees as kept and idle.
        h = self.serving(versioned("v1", keep_alive=True))
        rng = random.Random(24)
        tries, closing = 200, 0
        version = "v1"
        for i in range(tries):
            with socket.create_connection(("127.0.0.1", PORT), timeout=5) as s:
                s.sendall(REQUEST)
                self.assertEqual(read_kept(s)[1], version.encode() + b"\n")
                self.reload(h, versioned("v2" if version == "v1" else "v1", keep_alive=True))
                time.sleep(rng.uniform(0, 0.03))
                s.sendall(REQUEST)
                head, body = read_kept(s)  # a reset or a bare close raises
                self.assertEqual(body, version.encode() + b"\n", "try %d" % i)
                if b"\r\nConnection: close" in head:
                    closing += 1
                    self.assertEqual(read_until_close(s, 3), b"")
            version = "v2" if version == "v1" else "v1"
        print("%d requests crossing the drain's beginning answered, %d of them by a stopping server"
              % (tries, closing))
        # Most arrive once the drain has begun; those before it are answered as kept.
        self.assertGreater(closing, tries // 4)

    def test_an_idle_kept_connection_is_half_closed_not_reset(self):
        h = self.serving(versioned("v1", keep_alive=True))
        s = socket.create_connection(("127.0.0.1", PORT), timeout=5)
        self.addCleanup(s.close)
        s.sendall(REQUEST)
        self.assertEqual(read_kept(s)[1], b"v1\n")
        time.sleep(1.2)  # past the grace a kept connection gets for its next request
        self.reload(h, versioned("v2", keep_alive=True))
        s.settimeout(3)
        self.assertEqual(s.recv(100), b"")  # the old server's FIN
        # A request that crosses the FIN is read and dropped: no reset comes for it, which
        # would fail the next send.
        s.sendall(REQUEST)
        time.sleep(0.2)
        s.sendall(REQUEST)
        self.assertEqual(s.recv(100), b"")

    def test_failed_reloads_keep_the_old_generation(self):
        h = self.serving()
        holder = socket.socket()
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("127.0.0.1", PORT + 5))
        holder.listen()
        self.addCleanup(holder.close)
        cases = [
            # (what, conf, script, the line printed)
            ("not JSON", "{ nope", None, b"reload: error in 'qxhost.conf' : [ope]\n"),
            ("no servers", '{"broadcast_ports": []}', None, b"reload: error in 'qxhost.conf' key 'servers' : []\n"),
            ("no file", None, None, b"reload: error in 'qxhost.conf' : cannot read the file (No such file or directory)\n"),
            ("raising script", "", 'error("typo in the deploy", 0)', b"reload: server 'web': typo in the deploy\n"),
            ("syntax error", "", "return function(", b"reload: server 'web': error loading module 'qxhost.core'"),
            ("bind fails", "", versioned("v2").replace('"127.0.0.1:" .. port', '"127.0.0.1:" .. (port + 5)'),
             b"reload: server 'web': Cannot bind to port 127.0.0.1:%d\n" % (PORT + 5)),
        ]
        import json
        good = json.dumps(CONF)
        for what, conf, script, line in cases:
            with self.subTest(what):
                before = len(h.output)
                if conf is None:
                    os.unlink(os.path.join(h.dir, "qxhost.conf"))
                self.reload(h, script, conf if conf else (good if conf == "" else None))
                h.wait_output(line)
                self.assertIn(line, h.output[before:])
                self.assert_serves(b"v1\n", 10)
                h.write("qxhost.conf", good)
                h.write("qxhost/core.lua", versioned("v1"))
        # After all that, a good reload still takes over.
        self.reload(h, versioned("v2"))
        self.assert_serves(b"v2\n")
        h.proc.send_signal(signal.SIGTERM)
        _, status = h.wait_exit(10)
        self.assertEqual(status, 0)  # failed reloads do not count

    def test_websocket_clients_of_the_old_generation_get_1001(self):
        h = self.serving()
        old, _ = ws_connect()
        self.assertEqual(ws_message(old, "a"), b"\x81\x04v1:a")
        self.reload(h, versioned("v2"))
        self.assertEqual(recv_exactly(old, 4), CLOSE_1001)
        new, _ = ws_connect()
        self.assertEqual(ws_message(new, "b"), b"\x81\x04v2:b")
        old.close()
        new.close()

    def test_notifications_and_reload_ordering(self):
        h = self.serving()
        first = self.notify.wait_for("READY=1")
        # A reload during a reload: the second runs after the first's switch-over,
        # which the script's slow start holds back.
        h.write("qxhost/core.lua", versioned("v2").replace("local version", "os.execute('sleep 0.5')\nlocal version"))
        before = time.monotonic()
        h.proc.send_signal(signal.SIGHUP)
        r1 = self.notify.wait_for("RELOADING=1", after=first + 1)
        h.proc.send_signal(signal.SIGHUP)
        ready1 = self.notify.wait_for("READY=1", after=r1 + 1)
        r2 = self.notify.wait_for("RELOADING=1", after=ready1 + 1)
        self.notify.wait_for("READY=1", after=r2 + 1)
        usec = dict(kv.split("=", 1) for kv in self.notify.messages[r1].split("\n"))["MONOTONIC_USEC"]
        self.assertLess(abs(int(usec) / 1e6 - before), 2.0)  # CLOCK_MONOTONIC, as time.monotonic
        # The second began once the first was up.
        out = h.output
        self.assertLess(out.index(b"v2 polling\n"), out.rindex(b"server 'web' starting...\n"))
        # A WebSocket client that never answers the close holds the stop for 2 s:
        # a reload asked for meanwhile is ignored.
        holding, _ = ws_connect()
        h.proc.send_signal(signal.SIGTERM)
        self.notify.wait_for("STOPPING=1", after=r2 + 1)
        h.proc.send_signal(signal.SIGHUP)
        out, status = h.wait_exit(10)
        holding.close()
        self.assertEqual(status, 0)
        self.assertEqual(out.count(b"server 'web' starting...\n"), 3)
        self.assertNotIn("RELOADING=1", "".join(self.notify.messages[r2 + 1:]))

    def test_check_then_reload(self):
        # The operator's sequence: --check in the working directory beside the running process, then SIGHUP.
        h = self.serving()
        for script, status, last in (("return function(", 1, b"check failed\n"), (versioned("v2"), 0, b"check ok\n")):
            h.write("qxhost/core.lua", script)
            check = subprocess.run([QXHOST, "--check"], cwd=h.dir, env=h.env, capture_output=True, timeout=10)
            self.assertEqual((check.returncode, check.stdout.endswith(last)), (status, True), check.stdout)
        self.reload(h)
        self.assert_serves(b"v2\n")

    def test_hundred_reloads_leak_nothing(self):
        h = self.serving()
        self.reload(h, versioned("v2"))
        self.assert_serves(b"v2\n", 5)

        def settled():
            # The old generation's thread has ended once the count stops falling.
            deadline = time.monotonic() + 5
            count = thread_count(h.proc.pid)
            while time.monotonic() < deadline:
                time.sleep(0.05)
                now = thread_count(h.proc.pid)
                if now == count:
                    return now
                count = now
            return count

        threads, rss = settled(), rss_kb(h.proc.pid)
        for i in range(100):
            self.reload(h, versioned("v1" if i % 2 == 0 else "v2"))
            self.assert_serves(b"v1\n" if i % 2 == 0 else b"v2\n", 1)
        threads_after, rss_after = settled(), rss_kb(h.proc.pid)
        print("100 reloads: threads %d -> %d, RSS %d kB -> %d kB" % (threads, threads_after, rss, rss_after))
        self.assertEqual(threads_after, threads)
        if not SANITIZED:  # sanitizers keep freed memory in quarantine
            self.assertLess(rss_after - rss, 2048)


if __name__ == "__main__":
    unittest.main()
