"""SIGTERM and SIGINT: the real binary finishes what it holds and ends."""
import os
import signal
import socket
import subprocess
import threading
import time
import unittest

from harness import read_until_close, strip_scan_lines
from lifecycle_scripts import (CLOSE_1001, CONF, PORT, TestCase, body_of, get, recv_exactly, versioned,
                               wait_listening, wrk_requests, wrk_socket_errors, ws_connect, ws_message)
from http_scripts import ws_frame

# Under a sanitizer every step is several times slower.
SLOW = 3.0 if os.environ.get("QX_SANITIZED") == "1" else 1.0


class Stop(TestCase):
    def serving(self, conf=CONF, script=None, files=None):
        h = self.host(conf, script=script if script is not None else versioned("v1"), files=files)
        h.start()
        h.wait_output("v1 polling" if script is None else "polling")
        wait_listening(PORT)
        return h

    def test_response_in_flight_arrives_whole(self):
        for signo in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signo.name):
                h = self.serving()
                answers = []
                client = threading.Thread(target=lambda: answers.append(get("/slow")))
                client.start()
                time.sleep(0.25)  # the handler is running
                h.proc.send_signal(signo)
                client.join(10)
                out, status = h.wait_exit(10)
                self.assertEqual(body_of(answers[0]), b"s" * 1000000)
                self.assertEqual(status, 0)
                # poll raised the exact text, the cleanup ran, and the host printed nothing for it.
                self.assertEqual(strip_scan_lines(out),
                                 b"server 'web' starting...\nv1 polling\nv1 cleanup: qxhost is stopping\n")
                with self.assertRaises(ConnectionRefusedError):
                    socket.create_connection(("127.0.0.1", PORT), timeout=1)

    def test_idle_connections_do_not_delay_the_stop(self):
        h = self.serving()
        idle = [socket.create_connection(("127.0.0.1", PORT)) for _ in range(50)]
        half = socket.create_connection(("127.0.0.1", PORT))
        half.sendall(b"GET / HTTP/1.1\r\nHo")  # a head begun is finished, not dropped
        time.sleep(1.2)  # past the grace a connection gets for its first bytes
        started = time.monotonic()
        h.proc.send_signal(signal.SIGTERM)
        for s in idle:
            self.assertEqual(read_until_close(s, 3), b"")
            s.close()
        half.sendall(b"st: x\r\n\r\n")
        self.assertEqual(body_of(read_until_close(half, 3)), b"v1\n")
        half.close()
        _, status = h.wait_exit(5)
        self.assertEqual(status, 0)
        self.assertLess(time.monotonic() - started, 1.0 * SLOW)

    def test_trickling_heads_do_not_hold_the_stop(self):
        h = self.serving()
        tricklers = [socket.create_connection(("127.0.0.1", PORT)) for _ in range(100)]
        head = b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 100
        done = threading.Event()

        def trickle():
            for i in range(len(head)):
                for s in tricklers + [refused]:
                    try:
                        s.send(head[i:i + 1])
                    except OSError:
                        pass
                if done.wait(1.0):
                    return

        # A body under way is no trickling head: it is answered once whole, after the grace.
        upload = socket.create_connection(("127.0.0.1", PORT), timeout=5)
        self.addCleanup(upload.close)
        upload.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab")
        # A refused body that goes on coming (a byte a second, too) is read only until the grace ends.
        refused = socket.create_connection(("127.0.0.1", PORT), timeout=5)
        self.addCleanup(refused.close)
        refused.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 999999999\r\n\r\n")
        self.assertIn(b" 413 ", refused.recv(100))
        sender = threading.Thread(target=trickle)
        sender.start()
        self.addCleanup(sender.join)
        self.addCleanup(done.set)
        time.sleep(2.5)  # every head has begun, past the grace of a connection without a byte
        started = time.monotonic()
        h.proc.send_signal(signal.SIGTERM)
        time.sleep(1.2)
        upload.sendall(b"cd")
        self.assertEqual(body_of(read_until_close(upload, 3)), b"v1\n")
        _, status = h.wait_exit(5)
        took = time.monotonic() - started
        print("stop with 100 trickling heads: %.2f s, status %d" % (took, status))
        self.assertEqual(status, 0)
        self.assertLess(took, 2.0 * SLOW)
        for s in tricklers:
            s.close()

    def test_wrk_keep_alive_across_a_stop(self):
        # Every request wrk sent before the stop is answered (the last with Connection: close):
        # one that is not counts as a read error. wrk's reconnections after the stop are
        # refused, which it counts as write errors (its connect does not wait).
        h = self.serving(script=versioned("v1", keep_alive=True))
        wrk = subprocess.Popen(["wrk", "-t2", "-c64", "-d3s", "http://127.0.0.1:%d/" % PORT],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            time.sleep(1.0)
            h.proc.send_signal(signal.SIGTERM)
            _, status = h.wait_exit(5)
        finally:
            out, err = wrk.communicate(timeout=30)
        errors = wrk_socket_errors(out)
        print("wrk keep-alive, 64 connections, SIGTERM after 1 s: %d requests, socket errors %s"
              % (wrk_requests(out), errors))
        self.assertEqual(status, 0)
        self.assertEqual(wrk.returncode, 0, err)
        self.assertEqual((errors["read"], errors["timeout"]), (0, 0), out)
        self.assertGreater(wrk_requests(out), 1000, out)

    def test_websocket_clients_get_1001(self):
        h = self.serving()
        polite, _ = ws_connect()
        silent, _ = ws_connect()
        self.assertEqual(ws_message(polite, "hi"), b"\x81\x05v1:hi")
        started = time.monotonic()
        h.proc.send_signal(signal.SIGTERM)
        self.assertEqual(recv_exactly(polite, 4), CLOSE_1001)
        self.assertEqual(recv_exactly(silent, 4), CLOSE_1001)
        # A message after the server's close is dropped; the peer's close ends the connection, unanswered.
        polite.sendall(ws_frame(b"late", True) + ws_frame(b"\x03\xe8", True, opcode=8))
        self.assertEqual(read_until_close(polite, 3), b"")
        self.assertLess(time.monotonic() - started, 1.0 * SLOW)
        polite.close()
        # One that never answers the close is closed 2 s after it.
        self.assertEqual(read_until_close(silent, 5), b"")
        self.assertGreater(time.monotonic() - started, 1.9)
        silent.close()
        _, status = h.wait_exit(5)
        self.assertEqual(status, 0)

    def test_deadline_and_second_signal(self):
        # "stuck" never polls; "fine" stops at once; "failed" ended with an error at load.
        stuck = r'''
local core = require "qxhost.core.core"
return function(name, port)
  if name == "failed" then error("load failed", 0) end
  if name == "fine" then
    local s = core.create(port, function() return "x" end)
    print("polling")
    while true do s:poll() end
  end
  while true do end
end
'''
        conf = {"servers": {"stuck": {"port": 0}, "fine": {"port": PORT}, "failed": {"port": 0}},
                "broadcast_ports": [], "stop_timeout": 1}
        for second in (False, True):
            with self.subTest(second_signal=second):
                h = self.serving(conf, script=stuck)
                started = time.monotonic()
                h.proc.send_signal(signal.SIGTERM)
                if second:
                    time.sleep(0.2)
                    h.proc.send_signal(signal.SIGINT)
                out, status = h.wait_exit(5)
                took = time.monotonic() - started
                self.assertEqual(status, 1)
                lines = strip_scan_lines(out).split(b"\n")
                self.assertIn(b"server 'failed': load failed", lines)
                if second:
                    self.assertLess(took, 0.8 * SLOW)
                    self.assertNotIn(b"stop:", out)
                else:
                    self.assertGreaterEqual(took, 0.95)
                    self.assertLess(took, 2.0 * SLOW)
                    self.assertEqual(lines[-2:], [b"stop: server 'stuck' did not end within 1 s", b""])

    def test_poll_raises_at_every_call_and_a_failed_script_still_counts(self):
        script = r'''
local core = require "qxhost.core.core"
return function(name, port)
  if name == "bad" then error("bad at load", 0) end
  local a = core.create("127.0.0.1:" .. port, function() return "a" end)
  local b = core.create("", function() end)
  print("polling")
  local _, first = pcall(function() while true do b:poll(); a:poll() end end)
  local _, again = pcall(a.poll, a)
  local _, other = pcall(b.poll, b)
  print(first .. "|" .. again .. "|" .. other)
end
'''
        conf = {"servers": {"web": {"port": PORT}, "bad": {"port": 0}}, "broadcast_ports": []}
        h = self.serving(conf, script=script)
        h.proc.send_signal(signal.SIGTERM)
        out, status = h.wait_exit(5)
        self.assertIn(b"qxhost is stopping|qxhost is stopping|qxhost is stopping\n", out)
        self.assertEqual(status, 1)  # "bad" failed at start-up


if __name__ == "__main__":
    unittest.main()
