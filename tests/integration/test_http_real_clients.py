"""Clients that nobody here wrote, each with the outcome it must have: curl,
python's http.client, Node's http with its keep-alive agent, Go's net/http, wrk, h2load, ab.
A client that works against a common web server must work against qxhost."""
import http.client
import json
import os
import re
import subprocess
import tempfile
import unittest

from harness import Host, TestCase, wait_listening

PORT = 8080
# A server thread each, so that no server's idle wait delays another's answers.
CONF = {"servers": {"w": {"port": PORT}, "capped": {"port": PORT + 1}, "kept": {"port": PORT + 2},
                    "echo": {"port": PORT + 3}}, "broadcast_ports": []}
BODY = b"hello from qxhost\n"
SCRIPT = r'''
local core = require "qxhost.core.core"
local make = {
  w = function(port)
    return core.create(port, function(r)
      if r.uri == "/raise" then error("raised on purpose", 0) end
      if r.uri == "/204" then r:set_status(204) return "dropped" end
      if r.uri == "/304" then r:set_status(304) r:header("ETag", '"e"') return "dropped" end
      if r.uri == "/upload" then return r.request_method .. " " .. #r.content end
      r:header("Content-Type", "text/plain")
      return "hello from qxhost\n"
    end)
  end,
  -- Bodies over 1 MiB get 413, in close mode and on a server that keeps connections.
  capped = function(port) return core.create(port, function(r) return #r.content end, {max_body = 1048576}) end,
  kept = function(port)
    return core.create(port, function(r) return #r.content end, {max_body = 1048576, keep_alive = true})
  end,
  -- Uploads come back as they were sent; a GET gets a body made from its path.
  echo = function(port)
    return core.create(port, function(r)
      if r.request_method == "POST" then return r.content end
      return string.rep(r.uri .. ";", 200)
    end, {keep_alive = 5})
  end,
}
return function(name, port)
  local server = make[name](port)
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


# POSTs a body far over the cap and prints what the client made of it: the status, or its error.
GO_POST = r"""
package main

import (
	"bytes"
	"fmt"
	"io"
	"net/http"
	"os"
	"strconv"
)

func main() {
	size, _ := strconv.Atoi(os.Args[2])
	var body io.Reader = bytes.NewReader(bytes.Repeat([]byte("x"), size))
	if os.Args[3] == "chunked" {
		body = io.MultiReader(body) // no length known: sent chunked
	}
	resp, err := http.Post(os.Args[1], "application/octet-stream", body)
	if err != nil {
		fmt.Println("error:", err)
		return
	}
	io.Copy(io.Discard, resp.Body)
	resp.Body.Close()
	fmt.Println(resp.StatusCode)
}
"""
# Against a server that keeps connections: "keepalive" runs 8 goroutines of GETs over one
# Transport, "upload" streams bodies through io.Pipe (no length: chunked). Prints one JSON
# object; every body is compared byte for byte, every Date parsed.
GO_CLIENT = r"""
package main

import (
	"bytes"
	"context"
	"encoding/json"
	"fmt"
	"io"
	"net/http"
	"net/http/httptrace"
	"os"
	"strings"
	"sync"
	"sync/atomic"
)

var base = os.Args[1]
var transport = &http.Transport{MaxIdleConnsPerHost: 8, MaxConnsPerHost: 8}
var client = &http.Client{Transport: transport}
var fresh, badHeads int64

func do(req *http.Request) ([]byte, error) {
	trace := &httptrace.ClientTrace{GotConn: func(info httptrace.GotConnInfo) {
		if !info.Reused {
			atomic.AddInt64(&fresh, 1)
		}
	}}
	resp, err := client.Do(req.WithContext(httptrace.WithClientTrace(context.Background(), trace)))
	if err != nil {
		return nil, err
	}
	defer resp.Body.Close()
	if _, err := http.ParseTime(resp.Header.Get("Date")); err != nil || resp.StatusCode != 200 ||
		resp.Header.Get("Keep-Alive") != "timeout=5" {
		atomic.AddInt64(&badHeads, 1)
	}
	return io.ReadAll(resp.Body)
}

func keepAlive() map[string]interface{} {
	var ok, wrong int64
	errs := []string{}
	var mu sync.Mutex
	var wg sync.WaitGroup
	for g := 0; g < 8; g++ {
		wg.Add(1)
		go func(g int) {
			defer wg.Done()
			for i := 0; i < 50; i++ {
				path := fmt.Sprintf("/g%d/%d", g, i)
				req, _ := http.NewRequest("GET", base+path, nil)
				body, err := do(req)
				switch {
				case err != nil:
					mu.Lock()
					errs = append(errs, err.Error())
					mu.Unlock()
				case string(body) == strings.Repeat(path+";", 200):
					atomic.AddInt64(&ok, 1)
				default:
					atomic.AddInt64(&wrong, 1)
				}
			}
		}(g)
	}
	wg.Wait()
	return map[string]interface{}{"ok": ok, "wrong": wrong, "errors": errs}
}

// Pieces of uneven sizes, so that chunk lines fall everywhere in the server's reads.
func upload(size int) map[string]interface{} {
	want := make([]byte, size)
	x := uint32(size)
	for i := range want {
		x = x*1664525 + 1013904223
		want[i] = byte(x >> 24)
	}
	r, w := io.Pipe()
	go func() {
		for sent, n := 0, 1; sent < size; n = n*7%65521 + 1 {
			if sent+n > size {
				n = size - sent
			}
			if _, err := w.Write(want[sent : sent+n]); err != nil {
				return
			}
			sent += n
		}
		w.Close()
	}()
	req, _ := http.NewRequest("POST", base+"/upload", r)
	chunked := req.ContentLength <= 0
	body, err := do(req)
	if err != nil {
		return map[string]interface{}{"error": err.Error()}
	}
	return map[string]interface{}{"size": size, "chunked": chunked, "same": bytes.Equal(body, want)}
}

func main() {
	out := map[string]interface{}{}
	if os.Args[2] == "keepalive" {
		out = keepAlive()
	} else {
		out["uploads"] = []interface{}{upload(1), upload(100000), upload(3 << 20)}
	}
	out["connections"] = atomic.LoadInt64(&fresh)
	out["bad_heads"] = atomic.LoadInt64(&badHeads)
	json.NewEncoder(os.Stdout).Encode(out)
}
"""


def build_go(tmp, name, source):
    """Builds a Go program of the standard library only, offline, with its caches in tmp."""
    env = dict(os.environ, HOME=tmp, GOCACHE=os.path.join(tmp, "cache"), GOPATH=os.path.join(tmp, "go"),
               GO111MODULE="off", GOFLAGS="")
    path = os.path.join(tmp, name + ".go")
    with open(path, "w") as f:
        f.write(source)
    binary = os.path.join(tmp, name)
    subprocess.run(["go", "build", "-o", binary, path], env=env, check=True, timeout=300, capture_output=True)
    return binary


NODE_POST = r"""
const http = require("http");
const [url, size, how] = [process.argv[1], Number(process.argv[2]), process.argv[3]];
const body = Buffer.alloc(size, 120);
function viaRequest(chunked) {
  return new Promise((resolve) => {
    const req = http.request(url, {method: "POST", headers: chunked ? {} : {"Content-Length": size}}, (res) => {
      res.resume();
      res.on("end", () => resolve(String(res.statusCode)));
    });
    req.on("error", (e) => resolve("error: " + (e.code || e)));
    if (!chunked) return req.end(body);
    for (let i = 0; i < size; i += 65536) req.write(body.subarray(i, i + 65536));
    req.end();
  });
}
async function viaFetch() {
  try {
    const res = await fetch(url, {method: "POST", body});
    await res.arrayBuffer();
    return String(res.status);
  } catch (e) { return "error: " + (e.cause ? e.cause.code || e.cause : e); }
}
(how === "fetch" ? viaFetch() : viaRequest(how === "chunked")).then((r) => console.log(r));
"""
HTTPX_POST = r"""
import sys, httpx
try:
    print(httpx.post(sys.argv[1], content=b"x" * int(sys.argv[2]), timeout=30).status_code)
except Exception as e:
    print("error: %r" % e)
"""

class RealClients(TestCase):
    @classmethod
    def setUpClass(cls):
        cls.qx = Host(CONF, script=SCRIPT).start()
        wait_listening(PORT)
        wait_listening(PORT + 3)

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
                        self.assertAnswer(got.stdout, b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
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

    def test_go_net_http(self):
        with tempfile.TemporaryDirectory() as tmp:
            go = build_go(tmp, "client", GO_CLIENT)
            url = "http://127.0.0.1:%d" % (PORT + 3)
            got = {mode: self.run_tool(go, url, mode) for mode in ("keepalive", "upload")}
        for mode, run in got.items():
            self.assertEqual(run.returncode, 0, run.stderr)
        keep = json.loads(got["keepalive"].stdout)
        self.assertEqual((keep["ok"], keep["wrong"], keep["errors"], keep["bad_heads"]), (400, 0, [], 0), keep)
        self.assertLessEqual(keep["connections"], 8, keep)
        up = json.loads(got["upload"].stdout)
        self.assertEqual(up["uploads"], [{"size": n, "chunked": True, "same": True} for n in (1, 100000, 3 << 20)])
        self.assertEqual((up["connections"], up["bad_heads"]), (1, 0), up)

    def test_ab(self):
        got = self.run_tool("ab", "-n", "2000", "-c", "10", "http://127.0.0.1:%d/" % PORT)
        out = got.stdout.decode()
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertRegex(out, r"Failed requests:\s+0\n")
        self.assertRegex(out, r"Complete requests:\s+2000\n")
        self.assertRegex(out, r"Document Length:\s+%d bytes" % len(BODY))


class OversizeBody(TestCase):
    """A body far over the cap is answered 413 before it is read; the server reads and drops
    the rest while the client still sends, so that clients that read only once their body is
    out (most of them) see the status instead of a broken pipe."""

    @classmethod
    def setUpClass(cls):
        cls.qx = Host(CONF, script=SCRIPT).start()
        wait_listening(PORT + 2)
        cls.tmp = tempfile.TemporaryDirectory()
        cls.go_post = build_go(cls.tmp.name, "post", GO_POST)

    @classmethod
    def tearDownClass(cls):
        cls.qx.stop()
        cls.tmp.cleanup()

    def test_every_client_sees_the_413(self):
        size = str(32 << 20)
        url = object()  # stands for the server's address in each command line
        clients = [
            ("Go, Content-Length", [self.go_post, url, size, "length"]),
            ("Go, chunked", [self.go_post, url, size, "chunked"]),
            ("Node fetch", ["node", "-e", NODE_POST, url, size, "fetch"]),
            ("Node http.request, Content-Length", ["node", "-e", NODE_POST, url, size, "length"]),
            ("Node http.request, chunked", ["node", "-e", NODE_POST, url, size, "chunked"]),
            # Debian's python3-httpx is seen by the system python only.
            ("httpx", ["/usr/bin/python3", "-c", HTTPX_POST, url, size]),
            # curl asks for 100-continue and never sends the body: the answer is there at once.
            ("curl", ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--data-binary", "@-", url]),
        ]
        outcomes = {}
        for port, mode in ((PORT + 1, "close"), (PORT + 2, "keep-alive")):
            address = "http://127.0.0.1:%d/upload" % port
            for label, args in clients:
                got = subprocess.run([address if a is url else a for a in args], capture_output=True, timeout=60,
                                     input=b"x" * (32 << 20) if args[0] == "curl" else None)
                outcomes["%s (%s)" % (label, mode)] = got.stdout.decode().strip() or got.stderr.decode()[-200:]
        for name, outcome in outcomes.items():
            print("32 MiB POST against max_body 1 MiB, %s: %s" % (name, outcome))
        self.assertEqual({k: v for k, v in outcomes.items() if v != "413"}, {})

if __name__ == "__main__":
    unittest.main()
