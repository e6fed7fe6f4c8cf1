"""Counters read across threads while every thread works: two server threads
under wrk load read each other's figures through getServerStatsJSON() and
their own through srv:stats(), a flood of replies fills and churns the
registry, and reloads make and end generations of servers meanwhile. Part of
the ThreadSanitizer run (label concurrency): stderr must stay empty."""
import json
import os
import re
import signal
import socket
import subprocess
import threading
import time
import unittest

from harness import TestCase, read_until_close, wait_listening
from lan import Lan, Peer, loopback_hello_port

SANITIZED = os.environ.get("QX_SANITIZED") == "1"
PORT = 18230
BROADCAST = 9999
SECONDS = 8
SCRIPT = r'''
local core = require "qxhost.core.core"
return function(name, port)
  local srv = core.create(port, function(r)
    if r.uri == "/json" then return getServerStatsJSON() end
    if r.uri == "/sweep" then canEveroneHearMe() return "swept" end
    return "x"
  end, {keep_alive = true})
  local polls = 0
  while true do
    srv:poll()
    polls = polls + 1
    if polls % 50 == 0 then
      local s = srv:stats()
      if s.requests < 0 or s.handler_seconds.count > s.requests then error("inconsistent figures", 0) end
      getServerStatsJSON()
    end
  end
end
'''


def fetch(path, port=PORT):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        answer = read_until_close(s, 10)
    head, _, body = answer.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200 "):
        raise OSError("no answer: %r" % answer[:80])
    return body


class CrossThreadReads(TestCase):
    def test_reads_while_serving_flooding_and_reloading(self):
        lan = Lan().up()
        self.addCleanup(lan.down)
        peer = Peer(BROADCAST)
        self.addCleanup(peer.close)
        conf = {"servers": {"alpha": {"port": PORT}, "beta": {"port": PORT + 1}}, "broadcast_ports": [BROADCAST],
                "device_ttl": 1}
        # No service manager's socket: nobody would read what the reloads tell it.
        h = self.host(conf, script=SCRIPT).start()
        wait_listening(PORT)
        wait_listening(PORT + 1)

        peer.take(quiet=0.05)
        fetch(b"/sweep")
        listener = peer.first(loopback_hello_port, quiet=0.5)
        self.assertTrue(listener, "no hello for 127.0.0.1")

        stop = threading.Event()
        reads, failures, seen = [0], [], set()

        def flood():
            out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            n = 0
            while not stop.is_set():
                for _ in range(50):
                    n += 1
                    out.sendto(b'{"deviceid":"f%d","ip":"","devname":"","qxversion":"","port":1}' % (n % 6000)
                               if n % 7 else b"{broken", ("127.0.0.1", listener))
                time.sleep(0.01)
            out.close()

        def reader():
            last = {}  # this reader's: what it read before
            while not stop.is_set():
                for port in (PORT, PORT + 1):
                    try:
                        figures = json.loads(fetch(b"/json", port))
                    except OSError:
                        continue  # a server between generations
                    except ValueError as e:
                        failures.append("not JSON: %r" % e)
                        continue
                    reads[0] += 1
                    for s in figures["servers"]:
                        key = (s["name"], s["generation"])
                        seen.add(key)
                        # One server's figures never go back.
                        if s["requests"] < last.get(key, 0):
                            failures.append("%s went back: %d after %d" % (key, s["requests"], last[key]))
                        last[key] = s["requests"]

        def reloads():
            while not stop.wait(0.8):
                h.proc.send_signal(signal.SIGHUP)

        threads = [threading.Thread(target=f) for f in (flood, reader, reader, reloads)]
        for t in threads:
            t.start()
        wrk = [subprocess.Popen(["wrk", "-t1", "-c8", "-d%ds" % SECONDS, "http://127.0.0.1:%d/" % port],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT) for port in (PORT, PORT + 1)]
        outputs = [w.communicate(timeout=SECONDS + 30)[0] for w in wrk]
        stop.set()
        for t in threads:
            t.join(30)

        # A sanitizer that found a race has ended the process: its report says where.
        self.assertIsNone(h.proc.poll(), h.stderr.decode(errors="replace")[-4000:])
        figures = json.loads(fetch(b"/json"))
        generations = sorted({g for _, g in seen})
        served = sum(int(re.search(rb"(\d+) requests in", o).group(1)) for o in outputs)
        print("cross-thread reads=%d generations=%d wrk_requests=%d devices=%d stored=%d rejected=%d" % (
            reads[0], len(generations), served, figures["discovery"]["devices"],
            figures["discovery"]["replies_stored"], figures["discovery"]["replies_rejected"]))
        self.assertEqual(failures, [])
        self.assertGreater(reads[0], 10)
        self.assertGreater(len(generations), 2, "the reloads did not run")
        self.assertGreater(figures["discovery"]["replies_rejected"], 0)
        h.proc.send_signal(signal.SIGTERM)
        out, rc = h.wait_exit(30)
        self.assertEqual(h.stderr, b"")
        self.assertEqual(rc, 0, out[-2000:])


if __name__ == "__main__":
    unittest.main()
