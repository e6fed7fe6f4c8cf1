"""Memory that cannot be had fails one connection, never the process: under
an address-space limit, pushes of large frames to WebSocket clients that
never read run out of memory, and the server closes those connections and
goes on answering."""
import resource
import socket
import time
import unittest

import stresslib
from harness import Host, TestCase, exchange, wait_listening
from http_scripts import UPGRADE

PORT = 8080
CONF = {"servers": {"w": {"port": PORT}}, "broadcast_ports": []}
LIMIT = 1 << 30  # address space: room for a few copies of the frame below
SCRIPT = r'''
local core = require "qxhost.core.core"
return function(name, port)
  local srv
  srv = core.create(port, function(r)
    if r.uri == "/push" then
      local frame = string.rep("p", 150 * 1024 * 1024)
      local took = srv:push(frame)
      frame = nil
      collectgarbage()
      return "took " .. took
    end
    return "alive"
  end, {websocket = true})
  while true do srv:poll() end
end'''


@unittest.skipIf(stresslib.SANITIZED, "sanitizers reserve more address space than the limit allows")
class MemoryLimit(TestCase):
    def test_a_failed_allocation_closes_one_connection_and_the_server_goes_on(self):
        h = self.host(CONF, script=SCRIPT)
        h.preexec = lambda: resource.setrlimit(resource.RLIMIT_AS, (LIMIT, LIMIT))
        h.start()
        wait_listening(PORT)
        clients = []
        for _ in range(8):
            s = socket.create_connection(("127.0.0.1", PORT))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(UPGRADE)
            clients.append(s)
            self.addCleanup(s.close)
        time.sleep(0.5)
        answers = [exchange(PORT, b"GET /push HTTP/1.1\r\nHost: x\r\n\r\n", timeout=30) for _ in range(3)]
        took = [int(a.split(b"took ")[1].split(b"\r\n")[0]) for a in answers if b"took " in a]
        alive = exchange(PORT, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        print("memory limit: %d MiB, pushes answered %d, connections that took each: %s, alive after: %s"
              % (LIMIT >> 20, len(took), took, b"alive" in alive))
        self.assertIsNone(h.proc.poll(), "the process ended")
        self.assertIn(b"alive", alive)
        # Some connection could not take its copy: the limit was reached and survived.
        self.assertTrue(took and min(took) < len(clients), took)


if __name__ == "__main__":
    unittest.main()
