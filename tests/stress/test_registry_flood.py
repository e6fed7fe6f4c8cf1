"""A hostile peer floods one listener with valid replies of distinct ids and
1 KiB fields, the largest a reply may have, while a real device on the LAN
(qxdevice) answers sweeps. The registry must stay at its cap, memory must stay
bounded, the device list must stay within its size bound and quick, the
device must come back at the first sweep after the flood, and no reply the
kernel delivered may be lost."""
import json
import os
import socket
import time
import unittest

from stresslib import SANITIZED, assert_memory_bounded, harness, rss_kib, scaled, summary, udp_drops
import lan  # noqa: E402 (found through stresslib's path)

PEER = 9999
MAX_DEVICES = 4096
MAX_LIST_BYTES = 8 << 20  # kMaxDeviceListBytes
FIELD = b"x" * 1024
REPLIES = scaled(8000 if SANITIZED else 40000, 1000000)
RATE = 4000 if SANITIZED else 50000  # replies per second
TEMPLATE = (b'{"deviceid":"flood-%07d","ip":"10.9.0.1","devname":"' + FIELD + b'","qxversion":"' + FIELD +
            b'","port":1}')


class RegistryFlood(harness.TestCase):
    def setUp(self):
        self.lan = lan.Lan().up()
        self.addCleanup(self.lan.down)
        self.device = self.lan.device("--id", "legit", "--listen", str(PEER))
        self.addCleanup(lan.stop, self.device)
        self.peer = lan.Peer(PEER)
        self.addCleanup(self.peer.close)
        self.repl = lan.Repl(self, {"servers": {"repl": {"port": 1}}, "broadcast_ports": [PEER]})
        self.list_path = os.path.join(self.repl.host.dir, "list.json")

    def sweep(self):
        """One sweep; returns the port of the listener on 127.0.0.1."""
        self.peer.take(quiet=0.05)
        self.repl.cmd("canEveroneHearMe()")
        port = self.peer.first(lan.loopback_hello_port, quiet=0.5)
        if not port:
            raise AssertionError("no hello for 127.0.0.1")
        return port

    def devices(self):
        # The script's copies of the list are collected at once, so that memory
        # figures show what the process keeps rather than the script's garbage.
        self.repl.cmd('local f = io.open(%r, "wb") f:write(getHearMeDevicesJSON()) f:close() collectgarbage()'
                      % self.list_path, 60)
        with open(self.list_path, "rb") as f:
            text = f.read()
        self.list_bytes = len(text)
        return [] if text == b'""' else [d["deviceid"] for d in json.loads(text)]

    def list_seconds(self, calls=10):
        """CPU seconds of one getHearMeDevicesJSON() in the script, the median of `calls`;
        nothing else runs in the process meanwhile."""
        out = self.repl.cmd(
            "local t = {} for i = 1, %d do local c = os.clock() local s = getHearMeDevicesJSON() "
            "t[i] = os.clock() - c end table.sort(t) io.write(string.format('%%.6f\\n', t[%d])) "
            "collectgarbage()" % (calls, calls // 2 + 1), 120)
        return float(out.decode().split()[-1])

    def test_flood_of_distinct_ids(self):
        port = self.sweep()
        self.assertTrue(lan.wait_until(lambda: "legit" in self.devices(), 5), "the device did not answer")
        rss_before = rss_kib(self.repl.host.proc.pid)

        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(sender.close)
        to = ("127.0.0.1", port)
        start = time.monotonic()
        for i in range(REPLIES):
            sender.sendto(TEMPLATE % i, to)
            if i % 50 == 49:
                ahead = (i + 1) / RATE - (time.monotonic() - start)
                if ahead > 0.001:
                    time.sleep(ahead)
        send_seconds = time.monotonic() - start
        last = "flood-%07d" % (REPLIES - 1)
        lan.wait_until(lambda: last in self.devices(), 30, 0.2)
        drops = udp_drops(port)
        ids = self.devices()

        # The registry holds the devices heard from last, as many as the list
        # bound lets in (these replies all make objects of one size): with no
        # reply lost but those the kernel dropped, every id listed is one of
        # the last `held` + drops sent, and the real device, heard long before, is gone.
        object_bytes = len(b'{"ip":"10.9.0.1","local_ip":"127.0.0.1","remote_ip":"127.0.0.1","deviceid":"flood-0000000",'
                           b'"devname":"' + FIELD + b'","qxversion":"' + FIELD + b'","port":"1"}')
        held = min(MAX_DEVICES, (MAX_LIST_BYTES - 1) // (object_bytes + 1))
        flood_ids = sorted(int(d[6:]) for d in ids if d.startswith("flood-"))
        self.assertLessEqual(self.list_bytes, MAX_LIST_BYTES)
        # What the kernel dropped (a slow, sanitized build drops many) is missing.
        self.assertLessEqual(len(ids), held)
        self.assertGreaterEqual(len(ids), held - drops)
        self.assertEqual(len(flood_ids), len(ids))
        self.assertGreaterEqual(flood_ids[0], REPLIES - held - drops)
        self.assertNotIn("legit", ids)
        list_ms = self.list_seconds() * 1000

        self.sweep()
        back = lan.wait_until(lambda: "legit" in self.devices(), 5)
        rss_after = rss_kib(self.repl.host.proc.pid)
        growth_mib = (rss_after - rss_before) / 1024
        summary("registry-flood", replies=REPLIES, reply_bytes=len(TEMPLATE % 0), send_seconds="%.1f" % send_seconds,
                kernel_drops=drops, listed=len(ids), list_bytes=self.list_bytes, list_ms="%.1f" % list_ms,
                rss_growth_mib="%.1f" % growth_mib, device_back=bool(back))
        self.assertTrue(back, "the device was not listed after the sweep")
        if not SANITIZED:
            self.assertLess(list_ms, 50)
        assert_memory_bounded(self, rss_after - rss_before, 32 * 1024)
        self.assertIsNone(self.repl.host.proc.poll(), "qxhost ended")


if __name__ == "__main__":
    unittest.main()
