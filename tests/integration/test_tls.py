"""HTTPS and WSS through clients nobody here wrote (curl, python's ssl and
requests, Node's https and ws, openssl s_client), and the raw bytes of
what only a raw client sees: the plain-HTTP answer of a TLS port, the
close_notify, pipelined requests, a large held body read slowly."""
import json
import os
import re
import socket
import ssl
import subprocess
import tempfile
import time

from harness import Host, TestCase, read_until_close, undated, wait_listening
from tls_files import Pki

PORT = 8443
WS_PORT = 8444
PLAIN_PORT = 8080
TLS = {"certificate": "tls/server.pem", "key": "tls/server-key.pem"}
CONF = {"servers": {"w": {"port": PORT, "tls": TLS}}, "broadcast_ports": []}
BIG = 3 * 1024 * 1024
SCRIPT = r'''
local core = require "qxhost.core.core"
local big = string.rep("0123456789abcdef", %d / 16)
return function(name, port, server)
  local function facts(r)
    return table.concat({r.scheme, tostring(r.tls_version), tostring(r.tls_cipher), tostring(r.tls_sni),
                         tostring(r.tls_client_subject)}, " ")
  end
  local s = core.create(port, function(r)
    if r.uri == "/big" then return big end
    if r.request_method == "POST" then return "got " .. #r.content end
    return facts(r) .. " " .. r.uri
  end, {tls = server.config.tls, keep_alive = true, max_body = 1048576})
  local ws = core.create(port + 1, function(r)
    if r.content == "push" then r:push("pushed") return "ok" end
    return r.content
  end, {tls = server.config.tls, websocket = true})
  local plain = core.create(%d, function(r) return facts(r) end)
  while true do s:poll() ws:poll() plain:poll() end
end''' % (BIG, PLAIN_PORT)

NODE = r'''
const https = require("https");
const WebSocket = require(process.env.WS_MODULE);
const fs = require("fs");
const ca = fs.readFileSync(process.env.CA);
function get(agent, path) {
  return new Promise((resolve, reject) => {
    https.get({host: "localhost", port: %d, path, ca, agent}, (res) => {
      let body = "";
      const port = res.socket.localPort;
      res.on("data", (d) => { body += d; });
      res.on("end", () => resolve([res.statusCode, body, port]));
    }).on("error", reject);
  });
}
(async () => {
  const agent = new https.Agent({keepAlive: true, maxSockets: 1, ca});
  const got = [];
  for (const p of ["/a", "/b", "/c"]) got.push(await get(agent, p));
  agent.destroy();
  const ws = new WebSocket("wss://localhost:%d/", {ca});
  const messages = [];
  ws.on("message", (m) => {
    messages.push(String(m));
    if (messages.length === 1) ws.send("push");
    if (messages.length === 3) ws.close(4001, "done");
  });
  ws.on("open", () => ws.send("echo me"));
  ws.on("close", (code) => {
    // Text that is not UTF-8: the server closes with 1007, over TLS as in the clear.
    const bad = new WebSocket("wss://localhost:%d/", {ca});
    bad.on("open", () => bad.send(Buffer.from([0xff, 0xfe]), {binary: false}));
    bad.on("close", (badCode) => {
      console.log(JSON.stringify({statuses: got.map((g) => g[0]), bodies: got.map((g) => g[1]),
                                  ports: new Set(got.map((g) => g[2])).size, messages: messages.sort(), code,
                                  badCode}));
    });
  });
  ws.on("error", (e) => { console.log(JSON.stringify({error: String(e)})); });
})();
''' % (PORT, WS_PORT, WS_PORT)

ONE_SERVER = r'''
local core = require "qxhost.core.core"
return function(name, port, server)
  local s = core.create(port, function(r) return r.scheme end, {tls = server.config.tls})
  while true do s:poll() end
end'''

HERE = os.path.dirname(os.path.abspath(__file__))

HTTPX = r"""
import sys, httpx
with httpx.Client(verify=sys.argv[2]) as c:
    print(" ".join(c.get(sys.argv[1] + "/h%d" % i).text.split(" ")[-1] for i in range(3)))
    print(c.post(sys.argv[1] + "/up", content=b"x" * 70000).text)
"""

# Go's net/http over TLS with the test CA: 50 requests on its kept connections, then one upload.
GO_CLIENT = r"""
package main

import (
	"bytes"
	"crypto/tls"
	"crypto/x509"
	"fmt"
	"io"
	"net/http"
	"os"
)

func main() {
	pem, _ := os.ReadFile(os.Args[2])
	pool := x509.NewCertPool()
	pool.AppendCertsFromPEM(pem)
	client := &http.Client{Transport: &http.Transport{TLSClientConfig: &tls.Config{RootCAs: pool},
		MaxIdleConnsPerHost: 2}}
	ok, protos := 0, map[string]int{}
	for i := 0; i < 50; i++ {
		res, err := client.Get(os.Args[1] + "/go")
		if err != nil {
			fmt.Println("error", err)
			os.Exit(1)
		}
		b, _ := io.ReadAll(res.Body)
		res.Body.Close()
		if res.StatusCode == 200 && bytes.HasSuffix(b, []byte(" /go")) {
			ok++
		}
		protos[res.Proto]++
	}
	res, err := client.Post(os.Args[1]+"/up", "application/octet-stream", bytes.NewReader(make([]byte, 100000)))
	if err != nil {
		fmt.Println("error", err)
		os.Exit(1)
	}
	b, _ := io.ReadAll(res.Body)
	fmt.Println(ok, protos["HTTP/1.1"], string(b))
}
"""


def client_context(ca):
    ctx = ssl.create_default_context(cafile=ca)
    return ctx


class TlsTest(TestCase):
    @classmethod
    def setUpClass(cls):
        cls.h = Host(CONF, script=SCRIPT)
        cls.pki = Pki(os.path.join(cls.h.dir, "tls"))
        cls.pki.pair("server")
        cls.ca = cls.pki.path("ca.pem")
        cls.h.start()
        wait_listening(PORT)
        wait_listening(PLAIN_PORT)

    @classmethod
    def tearDownClass(cls):
        cls.h.stop()

    def connect(self, **kw):
        ctx = client_context(self.ca)
        raw = socket.create_connection(("127.0.0.1", PORT), timeout=10)
        return ctx.wrap_socket(raw, server_hostname="localhost", **kw)

    def test_curl_properties_body_and_cap(self):
        out = subprocess.run(["curl", "-sS", "--cacert", self.ca, "https://localhost:%d/x" % PORT,
                              "--next", "--cacert", self.ca, "-d", "hello", "https://localhost:%d/y" % PORT], capture_output=True, text=True,
                             timeout=20)
        self.assertEqual(out.stderr, "")
        first, _ = out.stdout.split(" /x", 1)
        scheme, version, cipher, sni, subject = first.split(" ")
        self.assertEqual((scheme, version, sni, subject), ("https", "TLSv1.3", "localhost", "nil"))
        self.assertTrue(cipher.startswith("TLS_"), cipher)
        self.assertTrue(out.stdout.endswith("got 5"), out.stdout)
        # The body cap holds over TLS as in the clear.
        status = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--cacert", self.ca,
                                 "--data-binary", "@-", "https://localhost:%d/" % PORT],
                                input=b"x" * (1048576 + 1), capture_output=True, timeout=20).stdout
        self.assertEqual(status, b"413")
        # A plain server's requests say so, and have no TLS facts.
        plain = subprocess.run(["curl", "-sS", "http://127.0.0.1:%d/" % PLAIN_PORT], capture_output=True, text=True,
                               timeout=20).stdout
        self.assertEqual(plain, "http nil nil nil nil")

    def test_python_requests_and_tls12(self):
        import requests
        with requests.Session() as s:
            bodies = [s.get("https://localhost:%d/%d" % (PORT, i), verify=self.ca).text for i in range(3)]
        self.assertEqual([b.split(" ")[-1] for b in bodies], ["/0", "/1", "/2"])
        # Debian's python3-httpx is seen by the system python only.
        httpx = subprocess.run(["/usr/bin/python3", "-c", HTTPX, "https://localhost:%d" % PORT, self.ca],
                               capture_output=True, text=True, timeout=30)
        self.assertEqual(httpx.stdout.split("\n")[:2], ["/h0 /h1 /h2", "got 70000"], httpx.stderr)
        ctx = client_context(self.ca)
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        with ctx.wrap_socket(socket.create_connection(("127.0.0.1", PORT), timeout=10),
                             server_hostname="localhost") as t:
            t.sendall(b"GET /v HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            data = read_until_close(t)
        self.assertIn(b"https TLSv1.2 ECDHE-ECDSA-", data)

    def test_pipelined_requests_then_close_notify(self):
        # Three requests in one record; the last closes, and the server ends the
        # session with close_notify before its FIN (a ragged EOF would raise here).
        t = self.connect(suppress_ragged_eofs=False)
        t.sendall(b"GET /1 HTTP/1.1\r\nHost: x\r\n\r\nGET /2 HTTP/1.1\r\nHost: x\r\n\r\n"
                  b"GET /3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data = b""
        while True:
            chunk = t.recv(65536)
            if not chunk:
                break
            data += chunk
        t.close()
        self.assertEqual(re.findall(rb"https TLSv1.3 \S+ localhost nil (/\d)", data), [b"/1", b"/2", b"/3"])
        self.assertEqual(data.count(b"HTTP/1.1 200 OK"), 3)

    def test_plain_http_on_the_tls_port(self):
        with socket.create_connection(("127.0.0.1", PORT), timeout=10) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            data = read_until_close(s)
        body = b"This port speaks TLS: use https:// to reach it.\n"
        self.assertEqual(undated(data), b"HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Type: text/plain\r\n"
                                        b"Content-Length: %d\r\n\r\n" % len(body) + body)

    def test_held_body_to_a_slow_reader(self):
        # 3 MiB from the Lua string, in records, to a reader that takes small bites.
        t = self.connect()
        t.sendall(b"GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data = b""
        started = time.monotonic()
        while True:
            chunk = t.recv(4096)
            if not chunk:
                break
            data += chunk
            if len(data) < 256 * 1024:
                time.sleep(0.001)
            self.assertLess(time.monotonic() - started, 60)
        t.close()
        head, body = data.split(b"\r\n\r\n", 1)
        self.assertIn(b"Content-Length: %d" % BIG, head)
        self.assertEqual(body, b"0123456789abcdef" * (BIG // 16))

    def test_node_https_keep_alive_and_wss(self):
        env = dict(os.environ, CA=self.ca, WS_MODULE=os.path.join(HERE, "..", "websocket", "node_modules", "ws"))
        out = subprocess.run(["node", "-e", NODE], capture_output=True, text=True, timeout=30, env=env)
        self.assertTrue(out.stdout.strip(), out.stderr)
        got = json.loads(out.stdout.strip().splitlines()[-1])
        self.assertEqual(got["statuses"], [200, 200, 200])
        self.assertEqual([b.split(" ")[-1] for b in got["bodies"]], ["/a", "/b", "/c"])
        self.assertEqual(got["ports"], 1)  # one kept connection
        self.assertEqual(got["messages"], ["echo me", "ok", "pushed"])
        self.assertEqual(got["code"], 4001)
        self.assertEqual(got["badCode"], 1007)

    def test_go_net_http_and_h2load(self):
        from test_http_real_clients import build_go
        with tempfile.TemporaryDirectory() as tmp:
            go = build_go(tmp, "client", GO_CLIENT)
            out = subprocess.run([go, "https://localhost:%d" % PORT, self.ca], capture_output=True, text=True,
                                 timeout=60)
        # Go offers h2 and http/1.1 and gets HTTP/1.1 on every request.
        self.assertEqual(out.stdout.strip(), "50 50 got 100000", out.stderr)
        out = subprocess.run(["h2load", "--h1", "-n", "2000", "-c", "10", "https://127.0.0.1:%d/" % PORT],
                             capture_output=True, text=True, timeout=60)
        self.assertIn("2000 succeeded, 0 failed, 0 errored", out.stdout)
        self.assertIn("status codes: 2000 2xx", out.stdout)

    def test_openssl_s_client(self):
        out = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % PORT, "-servername", "localhost",
                              "-CAfile", self.ca, "-verify_return_error", "-quiet", "-ign_eof"],
                             input=b"GET /s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                             capture_output=True, timeout=20)
        self.assertTrue(out.stdout.endswith(b" /s"), out.stdout[-200:] + out.stderr[-500:])
        self.assertIn(b"HTTP/1.1 200 OK", out.stdout)


class TlsCreateErrorTest(TestCase):
    """Bad files and bad options fail create, naming the file and the reason."""

    CASES = [
        ({"certificate": "tls/missing.pem", "key": "tls/server-key.pem"},
         "tls: certificate tls/missing.pem: No such file or directory"),
        ({"certificate": "tls/server.pem", "key": "tls/other-key.pem"},
         "tls: key tls/other-key.pem: does not match certificate tls/server.pem"),
        ({"certificate": "tls/old.pem", "key": "tls/old-key.pem"},
         "tls: certificate tls/old.pem: certificate has expired"),
        ({"certificate": "tls/server-key.pem", "key": "tls/server-key.pem"},
         "tls: certificate tls/server-key.pem: no start line"),
        ({"certificate": "tls/server.pem", "key": "tls/server-key.pem", "ciphers": "x"}, "bad argument #3 to 'create'"),
        ({"certificate": "tls/server.pem"}, "bad argument #3 to 'create'"),
        ({"certificate": "tls/server.pem", "key": "tls/server-key.pem", "min_version": "1.1"},
         "bad argument #3 to 'create'"),
        ({"certificate": "tls/server.pem", "key": "tls/server-key.pem", "client_verify": "required"},
         "bad argument #3 to 'create'"),
        ({"certificates": [{"certificate": "tls/server.pem", "key": "tls/server-key.pem", "names": "x"}]},
         "bad argument #3 to 'create'"),
    ]

    def test_errors(self):
        servers = {"s%d" % i: {"port": 9000 + i, "tls": tls} for i, (tls, _) in enumerate(self.CASES)}
        h = Host({"servers": servers, "broadcast_ports": []}, script=ONE_SERVER)
        pki = Pki(os.path.join(h.dir, "tls"))
        pki.pair("server")
        pki.pair("other")
        pki.pair("old", days=-1)
        with h:
            for i, (_, message) in enumerate(self.CASES):
                out = h.wait_output("server 's%d': " % i)
                line = out.split(b"server 's%d': " % i, 1)[1].split(b"\n")[0].decode()
                self.assertIn(message, line, "case %d" % i)
