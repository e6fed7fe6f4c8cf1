"""The dashboard example in a real browser: qxhost serves it inside the test's
network namespace, two simulated devices answer on a veth LAN, and headless
chromium clicks the sweep button until both devices are listed, which they
are by the page's WebSocket, without a reload."""
import json
import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration"))
import harness  # noqa: E402
import lan  # noqa: E402
import tls_files  # noqa: E402

EXAMPLE = os.path.join(HERE, "..", "..", "examples", "dashboard")
ARTIFACTS = os.environ.get("QX_ARTIFACTS", os.path.join(os.getcwd(), "artifacts"))
DEVICES = [("lamp-1", "Desk lamp", "1.4", 9998), ("sensor-7", "Température", "2.0", 9999)]
# Answers the first sweep's three hellos (one per listener), then is gone.
GONE = ("gone-1", "Old plug", "0.9", 9997)


class DashboardInBrowser(harness.TestCase):
    def dashboard(self, broadcast_ports=None, address=None, tls=None):
        """qxhost running a copy of the example, started and listening;
        address replaces the one its script listens on, as the README says;
        tls goes into the server's member of qxhost.conf."""
        h = self.host(None)
        shutil.copytree(EXAMPLE, h.dir, dirs_exist_ok=True)
        if broadcast_ports is not None or tls is not None:
            with open(os.path.join(EXAMPLE, "qxhost.conf")) as f:
                conf = json.load(f)
            if broadcast_ports is not None:
                conf["broadcast_ports"] = broadcast_ports
            if tls is not None:
                conf["servers"]["dashboard"]["tls"] = tls
                tls_files.Pki(os.path.join(h.dir, "tls")).pair("cert")
            h.write("qxhost.conf", json.dumps(conf))
        if address is not None:
            script = open(os.path.join(EXAMPLE, "qxhost", "core.lua")).read()
            line = 'local address = "127.0.0.1"\n'
            self.assertIn(line, script)
            h.write("qxhost/core.lua", script.replace(line, 'local address = "%s"\n' % address))
        h.start()
        h.wait_output("dashboard on %s://%s:8080/" % ("https" if tls else "http", address or "127.0.0.1"))
        return h

    def test_https_with_its_wss_list(self):
        self.dashboard(tls={"certificate": "tls/cert.pem", "key": "tls/cert-key.pem"})
        env = dict(os.environ)
        if os.geteuid() == 0:
            env["QX_CHROMIUM_NO_SANDBOX"] = "1"
        result = subprocess.run(["node", os.path.join(HERE, "dashboard_https.mjs"), "https://127.0.0.1:8080/"],
                                capture_output=True, text=True, timeout=60, env=env, cwd=HERE)
        self.assertEqual(result.returncode, 0, result.stderr)
        seen = json.loads(result.stdout.strip().splitlines()[-1])
        self.assertEqual((seen["protocol"], seen["live"], seen["sockets"]),
                         ("https:", "open", ["wss://127.0.0.1:8080/api/live"]))

    def test_lan_reaches_it_only_when_exposed(self):
        network = lan.Lan().up()
        self.addCleanup(network.down)
        for address, reachable in ((None, False), ("0.0.0.0", True)):
            with self.subTest(address=address):
                h = self.dashboard(address=address)
                harness.wait_listening(8080)
                url = "http://%s:8080/api/devices" % lan.Lan.HOST_IPS[0]
                got = subprocess.run(["ip", "netns", "exec", network.ns, "curl", "-s", "-m", "5", "-o", "/dev/null",
                                      "-w", "%{http_code}", url], capture_output=True, text=True)
                # curl's status 7: the connection was refused.
                self.assertEqual((got.returncode, got.stdout), (0, "200") if reachable else (7, "000"))
                h.stop()

    def test_routes(self):
        self.dashboard()
        cases = [
            (b"GET /api/devices", b"200 OK", b"application/json", b'""'),
            (b"GET /api/heard", b"200 OK", b"application/json", b'{"type":"devices","list":"","heard":[]}'),
            (b"GET /nope", b"404 Not Found", b"text/plain; charset=utf-8", b"not found: /nope\n"),
            (b"GET /api/sweep", b"405 Method Not Allowed", b"text/plain; charset=utf-8", b"method not allowed\n"),
        ]
        for request, status, kind, body in cases:
            with self.subTest(request):
                answer = harness.exchange(8080, request + b" HTTP/1.1\r\nHost: x\r\n\r\n")
                head, _, chunked = harness.undated(answer).partition(b"\r\n\r\n")
                self.assertEqual(head, b"HTTP/1.1 " + status + b"\r\nContent-Type: " + kind +
                                 b"\r\nConnection: close\r\nTransfer-Encoding: chunked")
                self.assertEqual(chunked, b"%X\r\n%s\r\n0\r\n\r\n" % (len(body), body))

    def test_sweep_lists_both_devices(self):
        self.require_node_module(harness.BROWSER_NODE, "playwright-core")
        network = lan.Lan().up()
        self.addCleanup(network.down)
        devices = []
        for (device_id, name, version, listen), count in [(GONE, ["--count", "3"])] + [(d, []) for d in DEVICES]:
            proc = network.device("--id", device_id, "--name", name, "--version", version,
                                  "--port", "80", "--listen", str(listen), *count)
            self.addCleanup(lan.stop, proc)
            devices.append(proc)

        h = self.dashboard(broadcast_ports=[listen for *_, listen in [GONE] + DEVICES])

        os.makedirs(ARTIFACTS, exist_ok=True)
        shot = os.path.join(ARTIFACTS, "dashboard.png")
        env = dict(os.environ)
        if os.geteuid() == 0:
            env["QX_CHROMIUM_NO_SANDBOX"] = "1"
        result = subprocess.run(
            ["node", os.path.join(HERE, "dashboard.mjs"), "http://127.0.0.1:8080/", shot, GONE[0]]
            + [d[0] for d in DEVICES],
            capture_output=True, text=True, timeout=90, env=env, cwd=HERE)
        if result.returncode != 0:
            for proc in devices:
                proc.terminate()
            heard = b"".join(proc.stdout.read() for proc in devices)
            self.fail("%s%s\nqxhost: %r\ndevices: %r" % (result.stdout, result.stderr, h.output, heard))
        seen = json.loads(result.stdout.strip().splitlines()[-1])
        # The devices reached the open page by push alone.
        self.assertEqual((seen["live"], seen["fetches"]), ("open", 0))
        # A page without its socket reads the list instead.
        self.assertEqual(seen["fallbackLive"], "closed")
        self.assertGreater(seen["fallbackFetches"], 0)
        rows = seen["rows"]
        self.assertEqual([r[:3] for r in rows], [list(d[:3]) for d in [GONE] + DEVICES])
        for row in rows:
            self.assertEqual(row[3], lan.Lan.DEVICE_IP)           # the address the device states
            self.assertIn(row[4], lan.Lan.HOST_IPS)               # the interface that heard it
            self.assertEqual(row[5], "80")
            self.assertRegex(row[6], r"^[0-9]+ s ago$")          # last heard
        # The page's own message got a short answer; the devices came at most once a second.
        frames = seen["frames"]
        self.assertIn("ack", [kind for _, kind in frames])
        pushes = [at for at, kind in frames if kind == "devices"]
        self.assertGreater(len(pushes), 3)
        gaps = [b - a for a, b in zip(pushes, pushes[1:])]
        self.assertGreater(min(gaps), 900, gaps)
        self.assertIn("swept", [kind for _, kind in frames])
        # The status line, pushed beside the list, and read by the page without its socket.
        self.assertIn("status", [kind for _, kind in frames])
        for figures in (seen["figures"], seen["fallbackFigures"]):
            self.assertRegex(figures, r"^[1-9][0-9]* requests? answered · 0 errors · [1-9][0-9]* open connections? · "
                             r"%d devices · p99 handler time (≤ [0-9.]+ s|> 10 s)$" % (1 + len(DEVICES)))
        self.assertTrue(os.path.getsize(shot) > 0)
        print(result.stdout.splitlines()[0] + ", screenshot: " + shot)


if __name__ == "__main__":
    unittest.main()
