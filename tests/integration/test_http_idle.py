"""Connections that go quiet are closed after 30 seconds of silence."""
import socket
import time
import unittest

from harness import TestCase, exchange, wait_listening
from http_scripts import ROUTES, chunked

PORT = 8080
CONF = {"servers": {"w": {"port": PORT}}, "broadcast_ports": []}


class Idle(TestCase):
    def test_silent_and_half_sent_connections_close_after_30_seconds(self):
        with self.host(CONF, script=ROUTES):
            wait_listening(PORT)
            # Taken before connecting: the server's clock for each connection
            # starts at its accept, which can come before connect() returns here.
            start = time.monotonic()
            silent = socket.create_connection(("127.0.0.1", PORT))
            partial = socket.create_connection(("127.0.0.1", PORT))
            self.addCleanup(silent.close)
            self.addCleanup(partial.close)
            time.sleep(5)
            partial.sendall(b"GET /slow HTTP/1.1\r\nHost: x\r\n")  # activity restarts its clock
            for s in (silent, partial):
                s.settimeout(40)
            self.assertEqual(silent.recv(100), b"")
            closed_silent = time.monotonic() - start
            self.assertEqual(partial.recv(100), b"")
            closed_partial = time.monotonic() - start
            self.assertGreater(closed_silent, 30)
            self.assertLess(closed_silent, 32)
            self.assertGreater(closed_partial, 35)
            self.assertLess(closed_partial, 37)
            self.assertEqual(exchange(PORT, b"GET /empty HTTP/1.1\r\nHost: x\r\n\r\n"), chunked())


if __name__ == "__main__":
    unittest.main()
