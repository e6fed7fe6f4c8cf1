"""WebSocket on a server that asked for it: Node's ws and python's
websockets clients through every path a real client takes, and raw sockets
for the exact bytes of the handshake, subprotocols, message types, the close
codes, the output cap, the shared push and the pings."""
import json
import os
import re
import socket
import subprocess
import threading
import time
import unittest

from ws_scripts import (BIG, CAPPED_PORT, KEY, PORT, SEED_PORT, SWITCHING, UPGRADE, TestCase, client_frame,
                        close_frame, server_frame, start, switching)
from harness import WEBSOCKET_NODE, exchange, read_until_close, recv_answer, recv_exactly

HERE = os.path.dirname(os.path.abspath(__file__))
SCENARIOS = ["handshake", "echo1000", "textAndBinary", "oneMiB", "fragments", "pingPong", "closeCodes", "push100",
             "subprotocol", "pushBinary"]
PY_SCENARIOS = ["subprotocol", "clientsOrder", "noneMatches", "types", "pushBinary"]


def node(port, *scenarios, env=None, timeout=120):
    """Runs client.mjs; returns {scenario: (ok, detail)}."""
    result = subprocess.run(["node", os.path.join(HERE, "client.mjs"), str(port), *scenarios],
                            capture_output=True, text=True, timeout=timeout, cwd=HERE,
                            env=dict(os.environ, **(env or {})))
    lines = [json.loads(line) for line in result.stdout.splitlines() if line.startswith("{")]
    return {r["scenario"]: (r["ok"], r["detail"]) for r in lines}, result.stderr


def python_websockets(port, *scenarios):
    """Runs ws_python_client.py under the system python, which sees Debian's
    python3-websockets; returns {scenario: (ok, detail)}."""
    result = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "ws_python_client.py"), str(port), *scenarios],
                            capture_output=True, text=True, timeout=60, cwd=HERE)
    lines = [json.loads(line) for line in result.stdout.splitlines() if line.startswith("{")]
    return {r["scenario"]: (r["ok"], r["detail"]) for r in lines}, result.stderr


def upgraded(timeout=5.0, port=PORT, receive_buffer=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.settimeout(timeout)
    s.connect(("127.0.0.1", port))
    s.sendall(UPGRADE)
    got = recv_answer(s, SWITCHING, timeout)
    assert got == SWITCHING, got
    return s


def frame_head(s):
    """Reads one server frame's header: (opcode, payload length)."""
    first = recv_exactly(s, 2, 10)
    length = first[1] & 0x7F
    if length >= 126:
        wide = recv_exactly(s, 2 if length == 126 else 8, 10)
        length = int.from_bytes(wide, "big")
    return first[0] & 0x0F, length


def read_payload(s, n):
    """Reads n payload bytes; returns the distinct bytes seen and how many came."""
    seen, count = set(), 0
    while count < n:
        chunk = s.recv(min(1 << 20, n - count))
        if not chunk:
            break
        seen.update(chunk[:1] if chunk.count(chunk[:1]) == len(chunk) else set(chunk))
        count += len(chunk)
    return seen, count


def vm_rss(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


class WebSocketServer(TestCase):
    def setUp(self):
        self.qx = start(self)

    def test_node_ws_client(self):
        self.require_node_module(WEBSOCKET_NODE, "ws")
        results, stderr = node(PORT, *SCENARIOS)
        for name in SCENARIOS:
            with self.subTest(name):
                self.assertIn(name, results, stderr)
                self.assertTrue(results[name][0], results[name][1])

    def test_python_websockets_client(self):
        results, stderr = python_websockets(PORT, *PY_SCENARIOS)
        for name in PY_SCENARIOS:
            with self.subTest(name):
                self.assertIn(name, results, stderr)
                self.assertTrue(results[name][0], results[name][1])

    def test_subprotocol_is_the_clients_first_that_the_server_speaks(self):
        # Each message "kind" is answered with is_binary|websocket_protocol,
        # in the message's own type.
        cases = [
            ("one line", [b"x, chat"], b"chat"),
            ("the client's order, over two lines", [b"x", b"v2.json, chat"], b"v2.json"),
            ("blanks around the names", [b" x ,\tchat "], b"chat"),
            ("names compare exactly", [b"CHAT, v2.JSON, chat2"], None),
            ("none the server speaks", [b"x, y"], None),
            ("none offered", [], None),
        ]
        for name, lines, chosen in cases:
            with self.subTest(name):
                request = UPGRADE[:-2] + b"".join(b"Sec-WebSocket-Protocol: " + v + b"\r\n" for v in lines) + b"\r\n"
                frames = client_frame(b"kind") + client_frame(b"kind", opcode=2) + client_frame(b"\x03\xe8", opcode=8)
                got = exchange(PORT, request + frames)
                said = chosen or b"nil"
                self.assertAnswer(got, switching(chosen) + server_frame(b"false|" + said)
                                 + server_frame(b"true|" + said, opcode=2) + close_frame(1000))
        self.assertTrue(exchange(PORT, b"GET /kind HTTP/1.1\r\nHost: x\r\n\r\n").endswith(b"\r\nnil|nil\r\n0\r\n\r\n"))

    def test_replies_and_pushes_keep_their_type(self):
        with upgraded() as s:
            s.sendall(client_frame(b"valid", opcode=2) + client_frame(b"valid") + client_frame(b"bytes")
                      + client_frame(b"bytes", opcode=2))
            # Binary that is valid UTF-8 stays binary; a reply that is not UTF-8 is binary whatever it answers.
            want = (server_frame(b"valid", opcode=2) + server_frame(b"valid") + server_frame(b"\xff\xfe", opcode=2)
                    + server_frame(b"\xff\xfe", opcode=2))
            self.assertEqual(recv_exactly(s, len(want)), want)
            big = b"v" * 70000  # past the size that is sent from the script's own string
            for request, frame in [(b"GET /pushbin?valid", server_frame(b"valid", opcode=2)),
                                   (b"GET /push?valid", server_frame(b"valid")),
                                   (b"POST /pushbin", server_frame(big, opcode=2))]:
                with self.subTest(request):
                    body = big if request.startswith(b"POST") else b""
                    answer = exchange(PORT, request + b" HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
                                      % len(body) + body)
                    self.assertTrue(answer.endswith(b"\r\n1\r\n0\r\n\r\n"), answer[-40:])
                    self.assertEqual(recv_exactly(s, len(frame)), frame)

    def test_protocols_option_takes_a_list_of_names(self):
        errors = re.findall(rb"protocols: (.*)\n", self.qx.output)
        self.assertEqual(len(errors), 7, errors)
        for error in errors[:6]:
            self.assertRegex(error, rb"^bad argument #3 to '[?\w]+' \(protocols must be a list of protocol names\)$")
        self.assertEqual(errors[6], b"accepted")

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


class SharedPush(TestCase):
    """Two pushes of 8 MiB to five connections that never read and one that
    does: one copy of each frame, whatever the number of connections."""

    def setUp(self):
        self.qx = start(self)

    def push(self, n):
        answer = exchange(PORT, b"GET /big?%d HTTP/1.1\r\nHost: x\r\n\r\n" % n, timeout=20)
        return int(re.search(rb"\r\n\r\n[0-9A-F]+\r\n(\d+)\r\n", answer).group(1))

    def test_one_copy_per_push(self):
        silent = [upgraded(receive_buffer=4096) for _ in range(5)]
        reader = upgraded()
        for s in silent + [reader]:
            self.addCleanup(s.close)
        self.assertTrue(exchange(PORT, b"GET /prepare HTTP/1.1\r\nHost: x\r\n\r\n").endswith(b"prepared\r\n0\r\n\r\n"))
        pid = self.qx.proc.pid
        time.sleep(0.3)
        base = vm_rss(pid)
        peak = [base]
        done = threading.Event()

        def sample():
            while not done.is_set():
                peak[0] = max(peak[0], vm_rss(pid))
                time.sleep(0.005)
        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            takers, got = [], []
            for n in (1, 2):
                # The second waits for the reader to take the first whole:
                # behind a frame being written, 8 MiB is past any connection's cap.
                takers.append(self.push(n))
                opcode, length = frame_head(reader)
                seen, count = read_payload(reader, length)
                got.append((opcode, length, count, seen))
            peak[0] = max(peak[0], vm_rss(pid))
        finally:
            done.set()
            sampler.join()
        growth = peak[0] - base
        print("\nshared push: takers %s, VmRSS %.1f MiB before, peak %.1f MiB, growth %.1f MiB; reader got %s"
              % (takers, base / 2**20, peak[0] / 2**20, growth / 2**20, [(o, c) for o, _, c, _ in got]))
        self.assertEqual(got, [(1, BIG, BIG, {ord("a")}), (1, BIG, BIG, {ord("b")})])
        # The silent five took the first; the second would pass their cap, so they got 1008 instead.
        self.assertEqual(takers, [6, 1])
        self.assertLess(growth, 24 * 2**20)
        for s in silent:
            opcode, length = frame_head(s)
            seen, count = read_payload(s, length)
            self.assertEqual((opcode, count, seen), (1, BIG, {ord("a")}))
            self.assertEqual(read_until_close(s, timeout=10), close_frame(1008))


class Liveness(TestCase):
    """Pings every 500 ms of silence instead of 15 s (the test knob)."""

    def setUp(self):
        self.qx = start(self, env={"QXHOST_TEST_WS_PING_MS": "500"})

    def test_a_peer_that_answers_stays_connected(self):
        # The long-lived tab in short form: 20 ping intervals.
        self.require_node_module(WEBSOCKET_NODE, "ws")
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
