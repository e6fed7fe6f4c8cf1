"""WebSocket on a server that asked for it: Node's ws client through every
path a real client takes, and raw sockets for the exact bytes of the
handshake, the close codes, the output cap and the pings."""
import json
import os
import re
import socket
import subprocess
import time
import unittest

from ws_scripts import (CAPPED_PORT, KEY, PORT, SEED_PORT, SWITCHING, UPGRADE, TestCase, client_frame, close_frame,
                        server_frame, start)
from harness import exchange, read_until_close, recv_answer

HERE = os.path.dirname(os.path.abspath(__file__))
SCENARIOS = ["handshake", "echo1000", "textAndBinary", "oneMiB", "fragments", "pingPong", "closeCodes", "push100"]


def node(port, *scenarios, env=None, timeout=120):
    """Runs client.mjs; returns {scenario: (ok, detail)}."""
    result = subprocess.run(["node", os.path.join(HERE, "client.mjs"), str(port), *scenarios],
                            capture_output=True, text=True, timeout=timeout, cwd=HERE,
                            env=dict(os.environ, **(env or {})))
    lines = [json.loads(line) for line in result.stdout.splitlines() if line.startswith("{")]
    return {r["scenario"]: (r["ok"], r["detail"]) for r in lines}, result.stderr


def upgraded(timeout=5.0, port=PORT):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(UPGRADE)
    got = recv_answer(s, SWITCHING, timeout)
    assert got == SWITCHING, got
    return s


class WebSocketServer(TestCase):
    def setUp(self):
        self.qx = start(self)

    def test_node_ws_client(self):
        results, stderr = node(PORT, *SCENARIOS)
        for name in SCENARIOS:
            with self.subTest(name):
                self.assertIn(name, results, stderr)
                self.assertTrue(results[name][0], results[name][1])

    def test_handshake_answers(self):
        version8 = UPGRADE.replace(b"Version: 13", b"Version: 8")
        no_key = UPGRADE.replace(b"Sec-WebSocket-Key: " + KEY + b"\r\n", b"")
        cases = [
            ("version 8", version8, b"HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\n"
                                    b"Connection: close\r\nContent-Length: 0\r\n\r\n"),
            ("no key", no_key, b"HTTP/1.1 400 Bad Request\r\nSec-WebSocket-Version: 13\r\n"
                               b"Connection: close\r\nContent-Length: 0\r\n\r\n"),
        ]
        for name, request, answer in cases:
            with self.subTest(name):
                self.assertAnswer(exchange(PORT, request), answer)
        self.assertNotIn(b"/chat", self.qx.output)

    def test_messages_and_close_on_the_wire(self):
        with upgraded() as s:
            s.sendall(client_frame(b"hi") + client_frame(b"ping!", opcode=9)
                      + client_frame(b"\x03\xe8bye", opcode=8) + client_frame(b"late"))
            got = read_until_close(s)
        self.assertEqual(got, server_frame(b"hi") + server_frame(b"ping!", opcode=10) + close_frame(1000))

    def test_protocol_errors_close_with_their_codes(self):
        huge = bytes([0x82, 0xFF]) + (64 * 1024 * 1024 + 1).to_bytes(8, "big") + b"mask"
        cases = [
            ("unmasked", client_frame(b"hi", masked=False), 1002),
            ("reserved bit", client_frame(b"hi", rsv=0x40), 1002),
            ("reserved opcode", client_frame(b"hi", opcode=3), 1002),
            ("ping over 125 bytes", client_frame(b"p" * 126, opcode=9), 1002),
            ("fragmented ping", client_frame(b"p", opcode=9, fin=False), 1002),
            ("continuation first", client_frame(b"x", opcode=0), 1002),
            ("close code 1005", client_frame(b"\x03\xed", opcode=8), 1002),
            ("text not UTF-8", client_frame(b"ok\xc0\x80"), 1007),
            ("UTF-8 broken across fragments", client_frame(b"caf\xc3", fin=False) + client_frame(b"(", opcode=0),
             1007),
            ("message over 64 MiB", huge, 1009),
        ]
        for name, frames, code in cases:
            with self.subTest(name), upgraded() as s:
                s.sendall(frames)
                self.assertEqual(read_until_close(s), close_frame(code))

    def test_the_servers_body_cap_holds_for_messages(self):
        cases = [
            ("at the cap", client_frame(b"m" * 16), server_frame(b"m" * 16)),
            ("over it", client_frame(b"m" * 100), close_frame(1009)),
            ("fragments that add up past it", client_frame(b"m" * 10, fin=False) + client_frame(b"m" * 7, opcode=0),
             close_frame(1009)),
        ]
        for name, frames, answer in cases:
            with self.subTest(name), upgraded(port=CAPPED_PORT) as s:
                s.sendall(frames + client_frame(b"\x03\xe8", opcode=8))
                self.assertEqual(read_until_close(s)[:len(answer)], answer)
        post = exchange(CAPPED_PORT, b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + b"p" * 100)
        self.assertTrue(post.startswith(b"HTTP/1.1 413 "), post)

    def test_a_waiting_head_is_its_own_after_a_message_read_another(self):
        # A request's head is parsed when it arrives; its body comes after a
        # WebSocket message whose handler read its own head in between.
        ws = upgraded()
        self.addCleanup(ws.close)
        waiting = socket.create_connection(("127.0.0.1", PORT), timeout=5)
        self.addCleanup(waiting.close)
        waiting.sendall(b"POST /mine HTTP/1.1\r\nHost: x\r\nX-Test: mine\r\nContent-Length: 4\r\n\r\n")
        time.sleep(0.2)
        ws.sendall(client_frame(b"info"))
        self.assertEqual(ws.recv(4096), server_frame(b"GET|/chat|room=1|true|nil|0"))
        waiting.sendall(b"body")
        self.assertTrue(read_until_close(waiting).endswith(b"plain /mine\r\n0\r\n\r\n"))

    def test_plain_requests_and_servers_without_the_option(self):
        plain = exchange(PORT, b"GET /page HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertIn(b"plain /page", plain)
        seed = exchange(SEED_PORT, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertIn(b"seed 0", seed)  # push on a server without the option
        self.assertRegex(self.qx.output, rb"third argument: bad argument #3 to '[?\w]+' \(table expected, got number\)\n")

    def test_reader_that_stops_reading_is_closed_with_1008(self):
        with upgraded() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            answer = exchange(PORT, b"GET /flood?200 HTTP/1.1\r\nHost: x\r\n\r\n")
            count = int(re.search(rb"\r\n\r\n[0-9A-F]+\r\n(\d+)\r\n", answer).group(1))
            got = read_until_close(s, timeout=10)
        # The pushes after the cap are not queued, and what was queued
        # beyond the frame being written gave way to the close frame.
        self.assertLess(count, 40)
        self.assertGreater(count, 10)
        frame = server_frame(b"f" * 65536)
        self.assertTrue(got.endswith(close_frame(1008)), got[-20:])
        body = got[:-len(close_frame(1008))]
        self.assertEqual(body, frame * (len(body) // len(frame)))
        self.assertLessEqual(len(body), 2 * 1024 * 1024)


class Liveness(TestCase):
    """Pings every 500 ms of silence instead of 15 s (the test knob)."""

    def setUp(self):
        self.qx = start(self, env={"QXHOST_TEST_WS_PING_MS": "500"})

    def test_a_peer_that_answers_stays_connected(self):
        # The long-lived tab in short form: 20 ping intervals.
        results, stderr = node(PORT, "longLived", env={"QX_LONG_MS": "10000"})
        self.assertEqual(results.get("longLived", (False, stderr))[0], True, results)

    def test_a_peer_that_answers_nothing_is_pinged_then_closed(self):
        with upgraded() as s:
            started = time.monotonic()
            got = read_until_close(s, timeout=10)
            took = time.monotonic() - started
        self.assertEqual(got, server_frame(b"", opcode=9))
        # Pinged after 0.5 s of silence, closed 0.5 s later.
        self.assertGreater(took, 0.9)
        self.assertLess(took, 5)


if __name__ == "__main__":
    unittest.main()
