"""TLS options in tables: the lowest version against the client's highest,
ALPN offers, SNI names against the certificate served, and client
certificates (none, from an unknown CA, valid) under "optional" and
"required", with the subject and fingerprint the handler sees."""
import os
import socket
import ssl

from harness import Host, TestCase, read_until_close, wait_listening
from tls_files import Pki

PAIR = {"certificate": "tls/server.pem", "key": "tls/server-key.pem"}
V12, V13, SNI, OPTIONAL, REQUIRED = 8450, 8451, 8452, 8453, 8454
CONF = {"servers": {
    "v12": {"port": V12, "tls": PAIR},
    "v13": {"port": V13, "tls": dict(PAIR, min_version="1.3")},
    "sni": {"port": SNI, "tls": {"certificates": [
        {"certificate": "tls/dash.pem", "key": "tls/dash-key.pem", "names": ["dash.lan"]},
        {"certificate": "tls/other.pem", "key": "tls/other-key.pem", "names": ["other.lan", "alias.lan"]},
        {"certificate": "tls/both-rsa.pem", "key": "tls/both-rsa-key.pem", "names": ["both.lan"]},
        {"certificate": "tls/both-ec.pem", "key": "tls/both-ec-key.pem", "names": ["both.lan"]}]}},
    "optional": {"port": OPTIONAL, "tls": dict(PAIR, client_ca="tls/ca.pem", client_verify="optional")},
    "required": {"port": REQUIRED, "tls": dict(PAIR, client_ca="tls/ca.pem", client_verify="required")},
}, "broadcast_ports": []}
SCRIPT = r'''
local core = require "qxhost.core.core"
return function(name, port, server)
  local s = core.create(port, function(r)
    return table.concat({tostring(r.tls_version), tostring(r.tls_sni), tostring(r.tls_client_subject),
                         tostring(r.tls_client_fingerprint)}, "|")
  end, {tls = server.config.tls})
  while true do s:poll() end
end'''


class TlsOptionsTest(TestCase):
    @classmethod
    def setUpClass(cls):
        cls.h = Host(CONF, script=SCRIPT)
        cls.pki = pki = Pki(os.path.join(cls.h.dir, "tls"))
        pki.pair("server")
        pki.pair("dash", cn="dash", names=["dash.lan"])
        pki.pair("other", cn="other", names=["other.lan", "alias.lan"])
        pki.pair("both-rsa", cn="both-rsa", names=["both.lan"], rsa=True)
        pki.pair("both-ec", cn="both-ec", names=["both.lan"])
        pki.pair("alice", cn="/O=qx lab/CN=alice", client=True)
        pki.authority("stranger-ca", "not trusted")
        pki.pair("mallory", cn="mallory", client=True, ca="stranger-ca")
        cls.h.start()
        for port in (V12, V13, SNI, OPTIONAL, REQUIRED):
            wait_listening(port)

    @classmethod
    def tearDownClass(cls):
        cls.h.stop()

    def context(self, client=None):
        ctx = ssl.create_default_context(cafile=self.pki.path("ca.pem"))
        ctx.check_hostname = False
        if client:
            ctx.load_cert_chain(self.pki.path(client + ".pem"), self.pki.path(client + "-key.pem"))
        return ctx

    def request(self, port, ctx, name="localhost"):
        """The handler's answer, and the served certificate's CN; or the error."""
        raw = socket.create_connection(("127.0.0.1", port), timeout=10)
        try:
            with ctx.wrap_socket(raw, server_hostname=name) as t:
                cn = dict(x[0] for x in t.getpeercert()["subject"])["commonName"]
                t.sendall(b"GET / HTTP/1.0\r\n\r\n")  # unframed: the body is all that follows
                data = read_until_close(t)
                if not data:
                    return "closed", cn, t.selected_alpn_protocol()
                return data.split(b"\r\n\r\n", 1)[1].decode(), cn, t.selected_alpn_protocol()
        except (ssl.SSLError, ConnectionError) as e:
            return "error " + str(e), None, None
        finally:
            raw.close()

    def test_versions(self):
        cases = [(V12, ssl.TLSVersion.TLSv1_2, "TLSv1.2"), (V12, ssl.TLSVersion.TLSv1_3, "TLSv1.3"),
                 (V13, ssl.TLSVersion.TLSv1_2, None), (V13, ssl.TLSVersion.TLSv1_3, "TLSv1.3")]
        for port, highest, want in cases:
            ctx = self.context()
            ctx.maximum_version = highest
            body, _, _ = self.request(port, ctx)
            if want:
                self.assertEqual(body.split("|")[0], want, (port, highest))
            else:
                self.assertIn("PROTOCOL_VERSION", body.upper(), (port, highest))

    def test_alpn(self):
        cases = [(None, None), (["http/1.1"], "http/1.1"), (["h2", "http/1.1"], "http/1.1"),
                 (["h2"], "NO APPLICATION PROTOCOL"), (["h2", "spdy/3"], "NO APPLICATION PROTOCOL")]
        for offer, want in cases:
            ctx = self.context()
            if offer:
                ctx.set_alpn_protocols(offer)
            body, _, chosen = self.request(V12, ctx)
            if want and want.isupper():  # the alert
                self.assertIn(want, body.upper(), offer)
            else:
                self.assertEqual((body.split("|")[0], chosen), ("TLSv1.3", want), offer)

    def test_names_choose_the_certificate(self):
        cases = [("dash.lan", "dash"), ("other.lan", "other"), ("ALIAS.lan", "other"), ("unknown.lan", "dash"),
                 ("127.0.0.1", "dash"), ("both.lan", "both-ec")]
        for name, cn in cases:
            body, served, _ = self.request(SNI, self.context(), name)
            self.assertEqual(served, cn, name)
            # An IP is sent as no name at all.
            self.assertEqual(body.split("|")[1], "nil" if name[0].isdigit() else name, name)
        # A client that verifies only RSA gets the RSA pair of the same names.
        ctx = self.context()
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.set_ciphers("ECDHE-RSA-AES128-GCM-SHA256")
        self.assertEqual(self.request(SNI, ctx, "both.lan")[1], "both-rsa")

    def test_sessions_resume_only_under_their_own_name(self):
        ctx = self.context()
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2  # its session is complete at the handshake
        def connect(name, session=None):
            raw = socket.create_connection(("127.0.0.1", SNI), timeout=10)
            with ctx.wrap_socket(raw, server_hostname=name, session=session) as t:
                t.sendall(b"GET / HTTP/1.0\r\n\r\n")
                read_until_close(t)
                return t.session, t.session_reused
        session, _ = connect("dash.lan")
        cases = [("dash.lan", True), ("other.lan", False), ("DASH.LAN", True)]
        for name, resumed in cases:
            self.assertEqual(connect(name, session)[1], resumed, name)

    def test_client_certificates(self):
        alice = "CN=alice,O=qx lab|" + self.pki.fingerprint("alice")
        cases = [(OPTIONAL, None, "nil|nil"), (OPTIONAL, "mallory", "nil|nil"), (OPTIONAL, "alice", alice),
                 (REQUIRED, None, "error"), (REQUIRED, "mallory", "error"), (REQUIRED, "alice", alice)]
        for port, client, want in cases:
            body, _, _ = self.request(port, self.context(client))
            if want == "error":
                # TLS 1.3 ends the handshake client side before the server's alert comes.
                self.assertTrue(body.startswith("error") or body == "closed", (port, client, body))
            else:
                self.assertEqual(body.split("|", 2)[2], want, (port, client))
