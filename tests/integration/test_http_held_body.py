"""Large response bodies are written from the Lua string that holds them:
byte-exact through many partial writes to a slow reader, on both framings;
the string let go once written, once the peer resets, once no body bytes are
owed (HEAD); and a server collected while such a body is half written."""
import socket
import struct
import time

from harness import (CONF, DATE_LINE_BYTES, TestCase, get, read_until_close, recv_answer, recv_exactly, undated,
                     wait_listening)

CLOSE_PORT, KEPT_PORT, SPARE_PORT = 8080, 8081, 8082
# Every /big/N body is a fresh string, so a reference that is never let go
# shows in the Lua heap; /mem collects first and answers the heap in KiB.
SCRIPT = r'''
local core = require "qxhost.core.core"
local BIG = 3 * 1024 * 1024
local function body(n) return string.rep(string.char(97 + n % 26), BIG - 7) .. string.format("%07d", n) end
return function(name, port)
  local spare
  local function handler(r)
    local n = r.uri:match("^/big/(%d+)$")
    if n then return body(tonumber(n)) end
    if r.uri == "/mem" then
      collectgarbage("collect") collectgarbage("collect")
      return tostring(math.floor(collectgarbage("count")))
    end
    if r.uri == "/spare" then
      spare = core.create(tostring(port + 2), handler)
      return "spare"
    end
    if r.uri == "/collect" then
      spare = nil
      collectgarbage("collect") collectgarbage("collect")
      return "collected"
    end
    return "small"
  end
  local close = core.create(port, handler)
  local kept = core.create(tostring(port + 1), handler, {keep_alive = true})
  while true do
    close:poll() kept:poll()
    if spare then spare:poll() end
  end
end'''
BIG = 3 * 1024 * 1024


def body(n):
    return bytes([97 + n % 26]) * (BIG - 7) + b"%07d" % n


def slow_socket(port):
    """A client with a small receive buffer, so the server's writes are partial."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    return s


def slow_read(s, n):
    """Reads n bytes a few KiB at a time, pausing now and then."""
    data = bytearray()
    reads = 0
    while len(data) < n:
        chunk = s.recv(min(8192, n - len(data)))
        if not chunk:
            break
        data += chunk
        reads += 1
        if reads % 64 == 0:
            time.sleep(0.002)
    return bytes(data)


def reset(s):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


class HeldBodies(TestCase):
    def setUp(self):
        self.h = self.host(CONF, script=SCRIPT).start()
        wait_listening(CLOSE_PORT)
        wait_listening(KEPT_PORT)

    def heap_kib(self):
        s = socket.create_connection(("127.0.0.1", KEPT_PORT), timeout=10)
        s.sendall(get(b"/mem", headers=b"Connection: close\r\n"))
        reply = read_until_close(s, timeout=10)
        s.close()
        return int(reply.split(b"\r\n\r\n", 1)[1])

    def test_slow_reader_gets_every_byte_in_order(self):
        # Close mode: one chunk between the head and the last chunk.
        s = slow_socket(CLOSE_PORT)
        s.sendall(get(b"/big/1"))
        time.sleep(0.3)  # the server meets a full socket first
        head = b"HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
        want = head + b"%X\r\n" % BIG + body(1) + b"\r\n0\r\n\r\n"
        got = undated(slow_read(s, len(want) + DATE_LINE_BYTES + 1))
        s.close()
        self.assertEqual(len(got), len(want))
        self.assertTrue(got == want, "the close-mode response differs from the bytes it must be")

        # Kept: two large answers and a small one pipelined; the second is
        # queued behind the first, which is still held.
        s = slow_socket(KEPT_PORT)
        s.sendall(get(b"/big/2") + get(b"/big/3") + get(b"/small"))
        time.sleep(0.3)
        want = b"".join(b"HTTP/1.1 200 OK\r\nKeep-Alive: timeout=30\r\nContent-Length: %d\r\n\r\n" % len(b) + b
                        for b in (body(2), body(3), b"small"))
        got = undated(slow_read(s, len(want) + 3 * DATE_LINE_BYTES))
        s.close()
        self.assertEqual(len(got), len(want))
        self.assertTrue(got == want, "the pipelined responses differ from the bytes they must be")

    def test_bodies_are_let_go_when_written_reset_or_not_sent(self):
        base = self.heap_kib()
        for n in range(12):  # written whole
            s = socket.create_connection(("127.0.0.1", CLOSE_PORT), timeout=10)
            s.sendall(get(b"/big/%d" % n))
            self.assertEqual(len(read_until_close(s, timeout=10)) > BIG, True)
            s.close()
        for n in range(12):  # reset before, or part way through, the body
            s = slow_socket(KEPT_PORT)
            s.sendall(get(b"/big/%d" % n))
            if n % 2:
                recv_exactly(s, 100000, timeout=10)
            time.sleep(0.05)
            reset(s)
        s = socket.create_connection(("127.0.0.1", KEPT_PORT), timeout=10)
        for n in range(12):  # HEAD: the body is made, and no byte of it is owed
            s.sendall(b"HEAD /big/%d HTTP/1.1\r\nHost: x\r\n\r\n" % n)
            head = b"HTTP/1.1 200 OK\r\nKeep-Alive: timeout=30\r\n\r\n"
            self.assertEqual(recv_answer(s, head, timeout=10), head)
        s.close()
        time.sleep(0.5)  # the resets reach the server
        grown = self.heap_kib() - base
        # 36 bodies of 3 MiB were made; any one still referenced shows as 3072 KiB.
        self.assertLess(grown, 3 * 1024, "Lua heap grew by %d KiB over 36 large answers" % grown)

    def test_server_collected_while_its_body_is_half_written(self):
        s = socket.create_connection(("127.0.0.1", CLOSE_PORT), timeout=10)
        s.sendall(get(b"/spare"))
        self.assertTrue(read_until_close(s).endswith(b"spare\r\n0\r\n\r\n"))
        wait_listening(SPARE_PORT)
        base = self.heap_kib()
        slow = slow_socket(SPARE_PORT)
        slow.sendall(get(b"/big/7"))
        first = recv_exactly(slow, 4096, timeout=10)
        self.assertTrue(first.startswith(b"HTTP/1.1 200 OK\r\n"))
        s = socket.create_connection(("127.0.0.1", CLOSE_PORT), timeout=10)
        s.sendall(get(b"/collect"))
        self.assertTrue(read_until_close(s, timeout=10).endswith(b"collected\r\n0\r\n\r\n"))
        # The collected server wrote what the socket took and closed: the
        # reader sees a cut response end, and the string is gone.
        rest = read_until_close(slow, timeout=10)
        slow.close()
        self.assertLess(len(first) + len(rest), BIG)
        self.assertLess(self.heap_kib() - base, 1024)
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", SPARE_PORT), timeout=2).close()
        self.assertIsNone(self.h.proc.poll(), "qxhost ended")


if __name__ == "__main__":
    import unittest
    unittest.main()
