"""Clients that nobody here wrote, each with the outcome it must have: curl,
python's http.client, Node's http with its keep-alive agent, wrk, h2load, ab.
A client that works against a common web server must work against qxhost."""
import http.client
import os
import re
import subprocess
import tempfile
import unittest

from harness import Host, TestCase, wait_listening

PORT = 8080
CONF = {"servers": {"w": {"port": PORT}}, "broadcast_ports": []}
BODY = b"hello from qxhost\n"
SCRIPT = r'''
local core = require "qxhost.core.core"
return function(name, port)
  local server = core.create(port, function(r)
    if r.uri == "/raise" then error("raised on purpose", 0) end
    if r.uri == "/204" then r:set_status(204) return "dropped" end
    if r.uri == "/304" then r:set_status(304) r:header("ETag", '"e"') return "dropped" end
    if r.uri == "/upload" then return r.request_method .. " " .. #r.content end
    r:header("Content-Type", "text/plain")
    return "hello from qxhost\n"
  end)
  while true do server:poll() end
end'''

NODE = r'''
const http = require("http");
const url = "http://127.0.0.1:%d";
function get(path, method) {
  return new Promise((resolve, reject) => {
    const req = http.request(url + path, {method}, (res) => {
      let n = 0;
      res.on("data", (d) => { n += d.length; });
      res.on("end", () => resolve([res.statusCode, n]));
      res.on("error", reject);
    });
    req.on("error", reject);
    req.end();
  });
}
(async () => {
  let errors = 0, ok = 0;
  for (let i = 0; i < 200; i++) {
    try { const [s, n] = await get("/", "GET"); if (s === 200 && n === %d) ok++; else errors++; }
    catch (e) { errors++; console.error(String(e)); }
  }
  const special = [];
  for (const [path, method] of [["/", "HEAD"], ["/204", "GET"], ["/304", "GET"]]) {
    try { special.push((await get(path, method)).join(":")); } catch (e) { special.push(String(e)); }
  }
  console.log(JSON.stringify({ok, errors, special}));
})();
'''


class RealClients(TestCase):
    @classmethod
    def setUpClass(cls):
        cls.qx = Host(CONF, script=SCRIPT).start()
        wait_listening(PORT)

    @classmethod
    def tearDownClass(cls):
        cls.qx.stop()

    def run_tool(self, *args, timeout=60):
        return subprocess.run(args, capture_output=True, timeout=timeout)

    def curl(self, path, *options):
        return self.run_tool("curl", "-sS", "--max-time", "10", *options, "http://127.0.0.1:%d%s" % (PORT, path))

    def test_curl(self):
        with tempfile.NamedTemporaryFile() as small, tempfile.NamedTemporaryFile() as large:
            small.write(b"12345")
            small.flush()
            large.write(b"z" * (2 << 20))
            large.flush()
            rows = [
                ("GET", ["/"], 0, BODY),
                ("HEAD with -I", ["-I", "/"], 0, None),
                ("-T of a small file", ["-T", small.name, "/upload"], 0, b"PUT 5"),
                ("2 MiB POST with curl's Expect", ["--data-binary", "@" + large.name, "/upload"], 0, b"POST 2097152"),
                ("--http1.0", ["--http1.0", "/"], 0, BODY),
                ("-f against a raising handler fails", ["-f", "/raise"], 22, b""),
            ]
            for label, args, rc, body in rows:
                with self.subTest(label):
                    got = self.curl(args[-1], *args[:-1])
                    self.assertEqual(got.returncode, rc, got.stderr)
                    if body is not None:
                        self.assertEqual(got.stdout, body)
                    else:
                        self.assertEqual(got.stdout, b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                                                     b"Connection: close\r\n\r\n")

    def test_python_http_client_two_requests_on_one_connection(self):
        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=5)
        self.addCleanup(conn.close)
        for _ in range(2):
            conn.request("GET", "/")
            response = conn.getresponse()
            self.assertEqual((response.status, response.read()), (200, BODY))

    def test_node_http_with_the_default_agent(self):
        got = self.run_tool("node", "-e", NODE % (PORT, len(BODY)))
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertEqual(got.stdout.strip(), b'{"ok":200,"errors":0,"special":["200:0","204:0","304:0"]}', got.stderr)

    def test_wrk(self):
        got = self.run_tool("wrk", "-t2", "-c50", "-d2", "http://127.0.0.1:%d/" % PORT)
        self.assertEqual(got.returncode, 0, got.stderr)
        out = got.stdout.decode()
        self.assertNotIn("Socket errors", out)
        self.assertNotIn("Non-2xx", out)
        self.assertGreater(int(re.search(r"(\d+) requests in", out).group(1)), 100, out)

    def test_h2load_h1(self):
        got = self.run_tool("h2load", "--h1", "-n", "2000", "-c", "10", "http://127.0.0.1:%d/" % PORT)
        out = got.stdout.decode()
        self.assertEqual(got.returncode, 0, out)
        self.assertIn("2000 succeeded, 0 failed, 0 errored", out)
        self.assertIn("status codes: 2000 2xx", out)

    def test_ab(self):
        got = self.run_tool("ab", "-n", "2000", "-c", "10", "http://127.0.0.1:%d/" % PORT)
        out = got.stdout.decode()
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertRegex(out, r"Failed requests:\s+0\n")
        self.assertRegex(out, r"Complete requests:\s+2000\n")
        self.assertRegex(out, r"Document Length:\s+%d bytes" % len(BODY))


if __name__ == "__main__":
    unittest.main()
