"""Reload is certificate renewal: SIGHUP loads the files again; a bad file
fails that reload and the old certificate stays served; sessions resume
across reloads (one ticket-key ring per process); and HTTPS clients
under load see no failure while the certificate changes under them."""
import os
import shutil
import signal
import socket
import ssl
import threading
import time

from lifecycle_scripts import TestCase, start_notified
from harness import read_until_close
from tls_files import Pki

PORT = 8443
PAIR = {"certificate": "tls/server.pem", "key": "tls/server-key.pem"}
CONF = {"servers": {"web": {"port": PORT, "tls": PAIR}}, "broadcast_ports": []}
SCRIPT = r'''
local core = require "qxhost.core.core"
return function(name, port, server)
  local s = core.create(port, function(r) return "ok " .. r.tls_version end,
                        {tls = server.config.tls, keep_alive = true})
  while true do s:poll() end
end'''


class TlsReload(TestCase):
    def setUp(self):
        self.h = self.host(CONF, script=SCRIPT)
        self.pki = Pki(os.path.join(self.h.dir, "tls"))
        self.install("gen1")
        start_notified(self, self.h, PORT)

    def install(self, cn, days=30):
        """Makes a pair for cn and puts it where the configuration points."""
        cert, key = self.pki.pair(cn, cn=cn, days=days)
        shutil.copy(self.pki.path(cert), self.pki.path("server.pem"))
        shutil.copy(self.pki.path(key), self.pki.path("server-key.pem"))

    def reload(self):
        after = len(self.notify.messages)
        self.h.proc.send_signal(signal.SIGHUP)
        i = self.notify.wait_for("RELOADING=1", after=after)
        return self.notify.wait_for("READY=1", after=i + 1)

    def context(self, version=None):
        ctx = ssl.create_default_context(cafile=self.pki.path("ca.pem"))
        if version:
            ctx.minimum_version = ctx.maximum_version = version
        return ctx

    def fetch(self, ctx, session=None):
        """(served CN, resumed, body, session) of one request on a new connection."""
        raw = socket.create_connection(("127.0.0.1", PORT), timeout=10)
        with ctx.wrap_socket(raw, server_hostname="localhost", session=session) as t:
            cn = dict(x[0] for x in t.getpeercert()["subject"])["commonName"]
            t.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            data = read_until_close(t)
            return cn, t.session_reused, data.split(b"\r\n\r\n", 1)[-1], t.session

    def wait_served(self, cn):
        deadline = time.monotonic() + 5
        while self.fetch(self.context())[0] != cn:
            self.assertLess(time.monotonic(), deadline, "never served " + cn)
            time.sleep(0.01)

    def test_renewals_and_bad_files(self):
        versions = [ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3]
        contexts = {v: self.context(v) for v in versions}  # a session resumes through its own context
        sessions = {v: self.fetch(contexts[v])[3] for v in versions}
        kept = self.context().wrap_socket(socket.create_connection(("127.0.0.1", PORT), timeout=10),
                                          server_hostname="localhost")
        self.addCleanup(kept.close)
        self.install("gen2")
        self.reload()
        self.wait_served("gen2")
        # Tickets from before the reload resume; the connection from before serves on.
        for v in versions:
            _, resumed, body, _ = self.fetch(contexts[v], sessions[v])
            self.assertTrue(resumed, v)
            self.assertTrue(body.startswith(b"ok TLSv1."), body)
        kept.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        self.assertTrue(read_until_close(kept).endswith(b"ok TLSv1.3"))

        other_cert, other_key = self.pki.pair("other")
        old_cert, old_key = self.pki.pair("old", cn="old", days=-1)
        cases = [
            ("missing key", lambda: os.unlink(self.pki.path("server-key.pem")),
             b"reload: server 'web': tls: key tls/server-key.pem: No such file or directory\n"),
            ("key not matching", lambda: shutil.copy(self.pki.path(other_key), self.pki.path("server-key.pem")),
             b"reload: server 'web': tls: key tls/server-key.pem: does not match certificate tls/server.pem\n"),
            ("expired", lambda: (shutil.copy(self.pki.path(old_cert), self.pki.path("server.pem")),
                                 shutil.copy(self.pki.path(old_key), self.pki.path("server-key.pem"))),
             b"reload: server 'web': tls: certificate tls/server.pem: certificate has expired\n"),
        ]
        for what, damage, line in cases:
            with self.subTest(what):
                self.install("gen2")
                damage()
                before = len(self.h.output)
                self.reload()
                self.h.wait_output(line)
                self.assertIn(line, self.h.output[before:])
                self.assertEqual(self.fetch(self.context())[0], "gen2")

    def test_reloads_under_https_load(self):
        stop = threading.Event()
        tally = {"requests": 0, "resumed": 0, "offered": 0, "failures": []}
        seen = []
        def client():
            ctx, session = self.context(), None
            while not stop.is_set():
                try:
                    offered = session is not None
                    cn, resumed, body, new = self.fetch(ctx, session)
                    tally["requests"] += 1
                    tally["offered"] += offered
                    tally["resumed"] += resumed
                    if body != b"ok TLSv1.3":
                        tally["failures"].append(body)
                    if not resumed:
                        seen.append(cn)
                    # Every other connection resumes the last session.
                    session = None if offered else new
                except Exception as e:  # noqa: BLE001: every failure counts
                    tally["failures"].append(repr(e))
        threads = [threading.Thread(target=client) for _ in range(4)]
        for t in threads:
            t.start()
        reloads = 20
        try:
            for i in range(reloads):
                self.install("load%d" % i)
                self.reload()
                self.wait_served("load%d" % i)
            deadline = time.monotonic() + 5
            while "load%d" % (reloads - 1) not in seen[-4:] and time.monotonic() < deadline:
                time.sleep(0.01)
        finally:
            stop.set()
            for t in threads:
                t.join(10)
        print("reloads %d requests %d resumed %d of %d offered failures %d" % (
            reloads, tally["requests"], tally["resumed"], tally["offered"], len(tally["failures"])))
        self.assertEqual(tally["failures"], [])
        self.assertEqual(tally["resumed"], tally["offered"])
        self.assertIn("load%d" % (reloads - 1), seen)


class TlsWorkers(TestCase):
    """Workers of one server each load the files, and seal and open tickets with
    the same ring: a session made at one resumes at any."""

    def test_sessions_resume_across_workers(self):
        conf = {"servers": {"web": {"port": PORT, "tls": PAIR, "workers": 3}}, "broadcast_ports": []}
        h = self.host(conf, script=SCRIPT.replace('"ok " .. r.tls_version', '"ok " .. server.worker'))
        pki = Pki(os.path.join(h.dir, "tls"))
        pki.pair("server")
        start_notified(self, h, PORT)
        ctx = ssl.create_default_context(cafile=pki.path("ca.pem"))
        results = []
        def client():
            session = None
            for _ in range(30):
                raw = socket.create_connection(("127.0.0.1", PORT), timeout=10)
                with ctx.wrap_socket(raw, server_hostname="localhost", session=session) as t:
                    t.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                    body = read_until_close(t).split(b"\r\n\r\n", 1)[-1]
                    results.append((session is not None, t.session_reused, body))
                    session = t.session
        threads = [threading.Thread(target=client) for _ in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        offered = [r for r in results if r[0]]
        workers = {r[2] for r in results}
        print("%d connections, %d resumed of %d offered, answered by %s" % (
            len(results), sum(r[1] for r in offered), len(offered), sorted(workers)))
        self.assertEqual(len(results), 180)
        self.assertTrue(all(r[1] for r in offered))
        self.assertGreater(len(workers), 1)
