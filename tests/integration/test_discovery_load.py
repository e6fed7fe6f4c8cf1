"""Sweeps from several server threads at once while a device floods replies
and the shared counter brings rescans that close listener sockets. Part of
the ThreadSanitizer run (label concurrency): stderr must stay empty."""
import socket
import threading
import unittest

from harness import TestCase
from lan import Lan, Peer

P = 9999
SCRIPT = r'''
return function(name)
  for i = 1, 40 do
    canEveroneHearMe()
    if i % 5 == 0 then getHearMeDevicesJSON() end
  end
  helloEveryOne("127.0.0.1", 9998, name)
  io.write(name .. " done\n")  -- one write: other threads print meanwhile
end
'''


class Load(TestCase):
    def test_sweeps_from_three_servers_with_replies_and_rescans(self):
        lan = Lan().up()
        self.addCleanup(lan.down)
        peer = Peer(P)
        self.addCleanup(peer.close)
        stop = threading.Event()

        def device():
            out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            n = 0
            while not stop.is_set():
                for _, data, _ in peer.take(quiet=0.05, limit=1):
                    ip = data.split(b'"ip":"')[1].split(b'"')[0].decode()
                    port = int(data.split(b'"port":')[1].rstrip(b"}"))
                    for _ in range(3):
                        n += 1
                        out.sendto(b'{"deviceid":"d%d","ip":"","devname":"","qxversion":"","port":1}' % (n % 50),
                                   (ip, port))
            out.close()

        responder = threading.Thread(target=device)
        responder.start()
        self.addCleanup(responder.join)
        self.addCleanup(stop.set)

        conf = {"servers": {"a": {"port": 1}, "b": {"port": 2}, "c": {"port": 3}}, "broadcast_ports": [P]}
        host = self.host(conf, script=SCRIPT)
        out, rc = host.run(timeout=120)
        self.assertEqual(rc, 0, host.stderr)
        self.assertEqual(host.stderr, b"")
        for name in (b"a", b"b", b"c"):
            self.assertIn(name + b" done\n", out)
        # 120 sweeps from a counter of 0 rescan at the 11th, 22nd, ... 110th:
        # the first scan's lines and ten more. Each address is its own report,
        # so another thread's line may stand between two of one scan.
        lines = out.split(b"\n")
        for address in (b"127.0.0.1", b"10.77.0.1", b"10.77.0.3"):
            self.assertEqual(lines.count(address), 11, out)


if __name__ == "__main__":
    unittest.main()
