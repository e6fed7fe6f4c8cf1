"""Connections that go quiet are closed after 30 seconds of silence; heads
and bodies that trickle get 408 at their deadline, however often a byte comes.
This is the one test that waits on the real idle time and head deadline; the
others that meet them shorten them (QXHOST_TEST_IDLE_MS, QXHOST_TEST_HEAD_DEADLINE_MS)."""
import socket
import threading
import time
import unittest

from harness import CONF, PORT, TestCase, exchange, read_until_close, wait_listening
from http_scripts import ROUTES, chunked

TIMEOUT = b"HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"


class Idle(TestCase):
    def test_silence_closes_after_30_seconds_and_trickles_get_408_after_20(self):
        with self.host(CONF, script=ROUTES):
            wait_listening(PORT)
            # Taken before connecting: the server's clock for each connection
            # starts at its accept, which can come before connect() returns here.
            start = time.monotonic()
            names = ("silent", "partial", "trickled head", "trickled body")
            conns = {n: socket.create_connection(("127.0.0.1", PORT)) for n in names}
            for s in conns.values():
                self.addCleanup(s.close)
                s.settimeout(40)
            results = {}

            def finish(name):
                results[name] = (read_until_close(conns[name], timeout=40), time.monotonic() - start)

            def trickle(name, first, byte):
                s = conns[name]
                s.sendall(first)
                while name not in results:
                    time.sleep(2)
                    try:
                        s.sendall(byte)
                    except OSError:
                        return

            readers = [threading.Thread(target=finish, args=(n,)) for n in names]
            for t in readers:
                t.start()
            threading.Thread(target=trickle, args=("trickled head", b"G", b"E"), daemon=True).start()
            threading.Thread(target=trickle, args=("trickled body",
                             b"POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n", b"x"), daemon=True).start()
            time.sleep(5)
            conns["partial"].sendall(b"GET /slow HTTP/1.1\r\nHost: x\r\n")  # its head's deadline starts here
            for t in readers:
                t.join(45)
            expected = {  # name: (bytes, earliest, latest) in seconds from the start
                "silent": (b"", 30, 32),
                "partial": (TIMEOUT, 25, 26.5),
                "trickled head": (TIMEOUT, 20, 21.5),
                "trickled body": (TIMEOUT, 20, 21.5),
            }
            for name, (data, earliest, latest) in expected.items():
                got, when = results[name]
                self.assertAnswer(got, data, name)
                self.assertGreater(when, earliest, name)
                self.assertLess(when, latest, name)
            self.assertAnswer(exchange(PORT, b"GET /empty HTTP/1.1\r\nHost: x\r\n\r\n"), chunked())


if __name__ == "__main__":
    unittest.main()
