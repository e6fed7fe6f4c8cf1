"""Discovery under a flood: invalid datagrams interleaved with valid replies
of distinct ids, sent to one listener at a pace it can take, a rescan in the
middle, and then eight server threads sweeping at once while the flood goes on.
The last 4096 valid replies (what the registry keeps) must be listed and the
listeners must keep working."""
import json
import os
import socket
import time
import unittest

from stresslib import SANITIZED, harness, scaled, summary, udp_drops
import lan  # noqa: E402 (found through stresslib's path)

PEER = 9999
MAX_DEVICES = 4096
SWEEPERS = 8
RATE = 1000 if SANITIZED else 10000          # datagrams per second, well under what one listener takes
INVALID = [b"", b"not json", b'{"deviceid":"x"}', b'{"ip":"10.0.0.1","port":50010}',
           b'{"deviceid":"x","ip":"","devname":"","qxversion":"","port":"1e3"}',
           bytes(range(256)), b"[" * 200, b'{"deviceid":"x"\x00,"ip":""}']

SCRIPT = r'''
return function(name, port)
  if name ~= "repl" then
    while not io.open("go") do os.execute("sleep 0.05") end
    for i = 1, %(sweeps)d do canEveroneHearMe(%(peer)d) end
    io.write("swept " .. name .. "\n")
    return
  end
  for line in io.lines() do
    local tag, code = line:match("^(%%d+) (.*)$")
    local ok, e = pcall(load(code))
    if not ok then io.write("error: ", tostring(e), "\n") end
    io.write("<" .. tag .. ">\n")
  end
end
'''


def valid(i):
    return json.dumps({"deviceid": "flood-%06d" % i, "ip": "10.9.0.1", "devname": "flooder",
                       "qxversion": "1", "port": i}).encode()


class Flood(harness.TestCase):
    def setUp(self):
        self.lan = lan.Lan().up()
        self.addCleanup(self.lan.down)
        self.peer = lan.Peer(PEER)
        self.addCleanup(self.peer.close)
        servers = {"repl": {"port": 1}}
        servers.update({"sweeper%d" % i: {"port": 1} for i in range(SWEEPERS)})
        # Expiry on, and set while the listeners already run; long enough
        # that no device of the test expires.
        self.h = self.host({"servers": servers, "broadcast_ports": [PEER], "device_ttl": 3600}, stdin=True,
                           script=SCRIPT % {"sweeps": scaled(10, 40), "peer": PEER})
        self.h.start()
        self.tag = 0
        self.sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(self.sender.close)

    def cmd(self, code, timeout=60):
        self.tag += 1
        self.h.send("%d %s\n" % (self.tag, code))
        self.h.wait_output(b"<%d>\n" % self.tag, timeout)

    def loopback_listener(self):
        """One sweep; returns the port of the listener on 127.0.0.1 from its hello."""
        self.peer.take(quiet=0.05)  # drop hellos of earlier sweeps
        self.cmd("canEveroneHearMe(%d)" % PEER)
        port = self.peer.first(lan.loopback_hello_port)
        if not port:
            raise AssertionError("no hello for 127.0.0.1")
        return port

    def device_ids(self):
        path = os.path.join(self.h.dir, "list.json")
        self.cmd('local f = io.open(%r, "wb") f:write(getHearMeDevicesJSON()) f:close()' % path)
        with open(path, "rb") as f:
            text = f.read()
        return set() if text == b'""' else {d["deviceid"] for d in json.loads(text)}

    def flood(self, port, first, count, invalid_per_valid):
        """Sends count valid replies (ids first..first+count-1), each after
        invalid_per_valid invalid datagrams, paced at RATE."""
        start, sent = time.monotonic(), 0
        to = ("127.0.0.1", port)
        for i in range(first, first + count):
            for k in range(invalid_per_valid):
                self.sender.sendto(INVALID[k % len(INVALID)], to)
                sent += 1
                if sent % 20 == 0:
                    ahead = sent / RATE - (time.monotonic() - start)
                    if ahead > 0.001:
                        time.sleep(ahead)
            self.sender.sendto(valid(i), to)
            sent += 1
        return sent

    def test_flood_rescan_and_concurrent_sweeps(self):
        valid_count = scaled(300 if SANITIZED else 2000, 10000)
        ratio = 100  # 1,000,000 invalid for 10,000 valid in the full form
        port = self.loopback_listener()
        half = valid_count // 2
        sent = self.flood(port, 0, half, ratio)
        drops = udp_drops(port)

        # Rescan in the middle: ten more sweeps bring the counter to 100, the
        # eleventh rescans and gives the listeners new ports.
        for _ in range(9):
            self.cmd("canEveroneHearMe(%d)" % PEER)
        new_port = self.loopback_listener()
        self.assertNotEqual(new_port, port)
        sent += self.flood(new_port, half, valid_count - half, ratio)
        drops += udp_drops(new_port)
        # The old listener is gone: what reaches its port is never stored.
        self.sender.sendto(valid(10**6 + 1), ("127.0.0.1", port))

        # The registry keeps the MAX_DEVICES heard from last: those must all be there.
        expected = {"flood-%06d" % i for i in range(max(0, valid_count - MAX_DEVICES), valid_count)}
        deadline = time.monotonic() + 30
        while not expected <= set(self.device_ids()) and time.monotonic() < deadline:
            time.sleep(0.2)
        missing = len(expected - set(self.device_ids()))

        # Eight threads sweep at once (rescanning now and then) while invalid
        # datagrams keep arriving at the loopback listener.
        with open(os.path.join(self.h.dir, "go"), "w"):
            pass
        start = time.monotonic()
        while self.h.output.count(b"swept sweeper") < SWEEPERS and time.monotonic() - start < 120:
            for k in range(200):
                self.sender.sendto(INVALID[k % len(INVALID)], ("127.0.0.1", new_port))
            sent += 200
            time.sleep(200 / RATE)
        swept = self.h.output.count(b"swept sweeper")

        # The listeners of the latest scan still store replies.
        last_port = self.loopback_listener()
        self.sender.sendto(valid(10**6), ("127.0.0.1", last_port))
        deadline = time.monotonic() + 10
        while "flood-%06d" % 10**6 not in self.device_ids() and time.monotonic() < deadline:
            time.sleep(0.1)
        ids = self.device_ids()

        summary("discovery-flood", datagrams_sent=sent, valid=valid_count, expected=len(expected),
                listed=len(expected) - missing,
                sweeper_threads_done=swept, kernel_drops=drops, lost=missing)
        self.assertEqual(missing, 0)
        self.assertEqual(swept, SWEEPERS, "sweeper threads did not finish (deadlock?)")
        self.assertIn("flood-%06d" % 10**6, ids)
        self.assertNotIn("flood-%06d" % (10**6 + 1), ids)
        self.assertIsNone(self.h.proc.poll(), "qxhost ended")


if __name__ == "__main__":
    unittest.main()
