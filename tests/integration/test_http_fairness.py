"""Turns between connections on a saturated server: a connection that
pipelines many requests gets a bounded share of a pass, so a request on
another connection is not held behind all of them. And every pipelined
request is still answered, in order, whatever number of turns it takes."""
import socket
import time
import unittest

from harness import DATE_LINE_BYTES, TestCase, recv_answer, recv_exactly, wait_listening

PORT = 8080
CONF = {"servers": {"w": {"port": PORT}}, "broadcast_ports": []}
# Each request costs the handler about 1 ms of CPU, as a busy one would.
SCRIPT = r'''
local core = require "qxhost.core.core"
return function(name, port)
  local server = core.create(port, function(r)
    local t = os.clock()
    repeat until os.clock() - t >= 0.001
    return "r" .. r.uri
  end, {keep_alive = true})
  while true do server:poll() end
end'''

DEEP = 200


def get(path):
    return b"GET " + path + b" HTTP/1.1\r\nHost: x\r\n\r\n"


def kept(body):
    return b"HTTP/1.1 200 OK\r\nKeep-Alive: timeout=30\r\nContent-Length: %d\r\n\r\n" % len(body) + body


class Fairness(TestCase):
    def setUp(self):
        self.h = self.host(CONF, script=SCRIPT).start()
        wait_listening(PORT)

    def connect(self):
        s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
        self.addCleanup(s.close)
        return s

    def test_a_deep_pipeline_does_not_hold_another_connection_behind_it(self):
        deep, other = self.connect(), self.connect()
        # Both connections are open and served before the pipeline starts.
        for s in (deep, other):
            s.sendall(get(b"/warm"))
            self.assertEqual(recv_answer(s, kept(b"r/warm")), kept(b"r/warm"))
        want = b"".join(kept(b"r/%d" % i) for i in range(DEEP))
        deep.sendall(b"".join(get(b"/%d" % i) for i in range(DEEP)))
        # The pipeline's first turn is running (about 200 ms of handler
        # time in all) when the other request comes.
        time.sleep(0.02)
        other.sendall(get(b"/other"))
        self.assertEqual(recv_answer(other, kept(b"r/other"), timeout=10), kept(b"r/other"))
        # What of the pipeline had been answered by then: far from all of it.
        deep.setblocking(False)
        early = b""
        try:
            while True:
                chunk = deep.recv(1 << 20)
                if not chunk:
                    break
                early += chunk
        except BlockingIOError:
            pass
        answered = early.count(b"HTTP/1.1 200 OK")
        self.assertLess(answered, DEEP // 2, "the other connection waited for %d pipelined answers" % answered)
        # The rest follows, complete and in order.
        got = recv_exactly(deep, len(want) + DATE_LINE_BYTES * DEEP, timeout=10, have=early)
        self.assertAnswer(got, want)

if __name__ == "__main__":
    unittest.main()
