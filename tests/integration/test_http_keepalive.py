"""Persistent connections on a server made with {keep_alive = ...}: exact
bytes for pipelining, the close rules, the request cap, idle expiry, bodies
left unread and 100-continue, then real clients that reuse connections."""
import json
import os
import re
import socket
import subprocess
import tempfile
import time
import unittest

from harness import (BROWSER_NODE, CONF, PORT, TestCase, get, read_until_close, recv_answer, recv_exactly, undated,
                     wait_listening)
from http_scripts import ws_frame

SCRIPT = r'''
local core = require "qxhost.core.core"
return function(name, port)
  local idle = tonumber(os.getenv("QX_TEST_IDLE") or "") or true
  local ports, count = {}, 0
  local server = core.create(port, function(r)
    if not ports[r.remote_port] then ports[r.remote_port] = true count = count + 1 end
    if r.uri == "/connections" then local n = count ports, count = {}, 0 return n end
    if r.uri == "/raise" then error("raised on purpose", 0) end
    if r.uri == "/big" then return string.rep("b", 4 * 1024 * 1024) end
    if r.uri == "/echo" then return r.request_method .. " " .. #r.content end
    if r.uri == "/framing" then
      r:header("Content-Length", "999") r:header("Transfer-Encoding", "chunked") r:header("Connection", "close")
      r:header("X-Ok", "1")
      return "framed"
    end
    return "r" .. r.uri
  end, {keep_alive = idle})
  while true do server:poll() end
end'''


def kept(body, headers=b"", idle=30):
    """An answer that keeps the connection, on a server whose idle time is idle seconds."""
    return b"HTTP/1.1 200 OK\r\n" + headers + b"Keep-Alive: timeout=%d\r\n" % idle + \
        b"Content-Length: %d\r\n\r\n" % len(body) + body


def last(body, status=b"200 OK"):
    return b"HTTP/1.1 " + status + b"\r\nConnection: close\r\nContent-Length: %d\r\n\r\n" % len(body) + body


class KeepAliveServer(TestCase):
    env = {}

    def setUp(self):
        self.h = self.host(CONF, script=SCRIPT, env=self.env).start()
        wait_listening(PORT)

    def assertOpen(self, s):
        """The connection still serves: one more request, one more answer."""
        s.sendall(get(b"/again"))
        want = kept(b"r/again")
        self.assertEqual(recv_answer(s, want), want)


class Wire(KeepAliveServer):
    def test_exchanges(self):
        # (label, bytes sent in one write, exact bytes back, whether the connection stays open)
        cases = [
            ("pipelined requests answered in order", get(b"/1") + get(b"/2") + get(b"/3"),
             kept(b"r/1") + kept(b"r/2") + kept(b"r/3"), True),
            ("Connection: close ends it", get(b"/c", headers=b"Connection: close\r\n"), last(b"r/c"), False),
            ("a token list with close", get(b"/c", headers=b"Connection: foo, CLOSE\r\n"), last(b"r/c"), False),
            ("HTTP/1.0 without keep-alive closes", get(b"/o", b"1.0"), last(b"r/o"), False),
            ("HTTP/1.0 with keep-alive is kept and told so", get(b"/k", b"1.0", headers=b"Connection: Keep-Alive\r\n"),
             kept(b"r/k", b"Connection: keep-alive\r\n"), True),
            ("the script's framing headers are dropped", get(b"/framing"), kept(b"framed", b"X-Ok: 1\r\n"), True),
            ("a handler error answers 500 and keeps the connection", get(b"/raise"),
             b"HTTP/1.1 500 Server Error\r\nKeep-Alive: timeout=30\r\nContent-Length: 0\r\n\r\n", True),
            ("a body read by its length, the next request behind it",
             b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nGET /" + get(b"/n"),
             kept(b"POST 5") + kept(b"r/n"), True),
            ("HEAD: no framing, no body", b"HEAD /h HTTP/1.1\r\nHost: x\r\n\r\n" + get(b"/after"),
             b"HTTP/1.1 200 OK\r\nKeep-Alive: timeout=30\r\n\r\n" + kept(b"r/after"), True),
            ("100-continue on every request of the connection",
             b"POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nab"
             b"POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc",
             b"HTTP/1.1 100 Continue\r\n\r\n" + kept(b"POST 2") + b"HTTP/1.1 100 Continue\r\n\r\n" + kept(b"POST 3"),
             True),
        ]
        for label, sent, want, stays in cases:
            with self.subTest(label):
                s = self.connect()
                s.sendall(sent)
                if stays:
                    self.assertEqual(recv_answer(s, want), want)
                    self.assertOpen(s)
                else:
                    self.assertAnswer(read_until_close(s), want)

    def test_an_upgrade_pipelined_behind_a_request_is_answered_as_alone(self):
        # No WebSocket on this server: the upgrade's frames are answered as
        # chunks, read from behind its own head wherever it starts.
        upgrade = (b"GET /echo HTTP/1.1\r\nHost: x\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   b"Sec-WebSocket-Version: 13\r\n\r\n" + ws_frame(b"hello", True))
        s = self.connect()
        s.sendall(upgrade)
        alone = undated(read_until_close(s))
        self.assertIn(b"GET 5", alone)
        # Zero bytes decode as empty frames: read from the wrong offset, the
        # request before would be taken for frames.
        first = b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 300\r\n\r\n" + bytes(300)
        s = self.connect()
        s.sendall(first + upgrade)
        self.assertAnswer(read_until_close(s), kept(b"POST 300") + alone)

    def test_continue_waits_for_the_body_each_time(self):
        s = self.connect()
        for n in (1, 2):
            s.sendall(b"POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n")
            line = b"HTTP/1.1 100 Continue\r\n\r\n"
            self.assertEqual(recv_exactly(s, len(line)), line)
            s.sendall(b"body")
            self.assertEqual(recv_answer(s, kept(b"POST 4")), kept(b"POST 4"), n)

    def test_the_thousandth_response_closes(self):
        s = self.connect()
        s.sendall(b"".join(get(b"/%d" % i) for i in range(1, 1000)))
        want = b"".join(kept(b"r/%d" % i) for i in range(1, 1000))
        self.assertEqual(recv_answer(s, want), want)
        s.sendall(get(b"/1000") + get(b"/1001"))
        self.assertAnswer(read_until_close(s), last(b"r/1000"))

    def test_a_body_left_unread_is_never_parsed(self):
        # Over the body cap: refused, and the bytes behind its head are not a request.
        s = self.connect()
        s.sendall(b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n" + get(b"/smuggled"))
        self.assertNotIn(b"r/smuggled", read_until_close(s))

    def test_a_large_response_survives_bytes_sent_after_the_request(self):
        # A close with unread input would reset the connection and cut the body.
        for trailer in (b"\r\n", get(b"/next")):
            s = self.connect()
            s.sendall(get(b"/big", headers=b"Connection: close\r\n") + trailer)
            time.sleep(0.2)
            got = read_until_close(s, timeout=10)
            self.assertTrue(got.endswith(b"\r\n\r\n" + b"b" * (4 * 1024 * 1024)), (trailer, len(got)))


class IdleExpiry(KeepAliveServer):
    env = {"QX_TEST_IDLE": "1"}

    def test_an_idle_kept_connection_closes_after_its_idle_time(self):
        s = self.connect()
        s.sendall(get(b"/a"))
        self.assertEqual(recv_answer(s, kept(b"r/a", idle=1)), kept(b"r/a", idle=1))
        start = time.monotonic()
        self.assertEqual(read_until_close(s, timeout=10), b"")
        self.assertLess(abs(time.monotonic() - start - 1.0), 0.6)

    def test_a_request_begun_on_a_kept_connection_outlasts_the_kept_time(self):
        # The idle time of a connection in use is not the kept time: a head
        # or body begun after an answer, then paused, is still answered.
        for first, rest in ((b"GET /late HTTP/1.1\r\n", b"Host: x\r\n\r\n"),
                            (b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab", b"cd")):
            with self.subTest(first=first):
                s = self.connect()
                s.sendall(get(b"/a"))
                self.assertEqual(recv_answer(s, kept(b"r/a", idle=1)), kept(b"r/a", idle=1))
                s.sendall(first)
                time.sleep(2.2)
                s.sendall(rest)
                body = b"r/late" if b"/late" in first else b"POST 4"
                self.assertEqual(recv_answer(s, kept(body, idle=1)), kept(body, idle=1))


class DescriptorPressure(TestCase):
    def test_heads_that_sit_make_room_for_new_connections(self):
        import resource
        h = self.host(CONF, script=SCRIPT)
        h.preexec = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (128, 128))
        h.start()
        wait_listening(PORT)
        sitting = []
        for _ in range(140):
            s = socket.create_connection(("127.0.0.1", PORT), timeout=5)
            s.sendall(b"GET /sitting HTTP/1.1\r\nHost: x\r\n")
            sitting.append(s)
            self.addCleanup(s.close)
        start = time.monotonic()
        s = self.connect()
        s.sendall(get(b"/good"))
        self.assertEqual(recv_answer(s, kept(b"r/good")), kept(b"r/good"))
        self.assertLess(time.monotonic() - start, 3)
        # The oldest sitters were closed to make room.
        sitting[0].settimeout(5)
        self.assertEqual(read_until_close(sitting[0]), b"")


class Options(TestCase):
    def test_values_of_keep_alive(self):
        script = r'''
local core = require "qxhost.core.core"
return function(name, port)
  local out = {}
  for _, v in ipairs({true, false, 1, 3600, 30}) do
    local ok = pcall(core.create, "", function() end, {keep_alive = v})
    out[#out + 1] = tostring(ok)
  end
  for _, v in ipairs({0, 3601, 1.5, -1, "30", {}}) do
    local ok, err = pcall(core.create, "", function() end, {keep_alive = v})
    out[#out + 1] = tostring(ok) .. ":" .. tostring(err)
  end
  local ok = pcall(core.create, "", function() end, {keep_alive = true, websocket = true})
  out[#out + 1] = tostring(ok)
  print(table.concat(out, "\n"))
end'''
        out, status = self.host(CONF, script=script).run()
        err = "bad argument #3 to '?' (keep_alive must be true, false or 1 to 3600 seconds)"
        self.assertEqual(out.decode().splitlines()[-12:], ["true"] * 5 + ["false:" + err] * 6 + ["true"])
        self.assertEqual(status, 0)


NODE_AGENT = r'''
const http = require("http");
const agent = new http.Agent({keepAlive: true, maxSockets: 4});
function get(path) {
  return new Promise((resolve, reject) => {
    http.get({host: "127.0.0.1", port: %d, path, agent}, (res) => {
      let body = "";
      res.on("data", (d) => body += d);
      res.on("end", () => resolve(body));
    }).on("error", reject);
  });
}
(async () => {
  let ok = 0, errors = 0;
  for (let round = 0; round < 50; round++) {
    const paths = [0, 1, 2, 3].map((k) => "/n" + (round * 4 + k));
    const results = await Promise.allSettled(paths.map(get));
    results.forEach((r, k) => (r.status === "fulfilled" && r.value === "r" + paths[k]) ? ok++ : errors++);
  }
  const sockets = Number(await get("/connections"));
  agent.destroy();
  console.log(JSON.stringify({ok, errors, sockets}));
})();
'''

PAGE_SCRIPT = r'''
local core = require "qxhost.core.core"
return function(name, port)
  local ports, count = {}, 0
  local server = core.create(port, function(r)
    if not ports[r.remote_port] then ports[r.remote_port] = true count = count + 1 end
    if r.uri == "/connections" then return count end
    if r.uri == "/" then
      r:header("Content-Type", "text/html")
      local imgs = {}
      for i = 1, 30 do imgs[#imgs + 1] = '<img src="/i' .. i .. '.svg">' end
      return "<!doctype html><title>p</title>" .. table.concat(imgs)
    end
    r:header("Content-Type", "image/svg+xml")
    r:header("Cache-Control", "no-store")
    return '<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"/>'
  end, {keep_alive = true})
  while true do server:poll() end
end'''

CHROMIUM_PAGE = r'''
import { launchChromium } from %s;
const browser = await launchChromium();
const page = await browser.newPage();
let loaded = 0;
page.on("requestfinished", () => loaded++);
await page.goto("http://127.0.0.1:%d/", {waitUntil: "load"});
const connections = await (await fetch("http://127.0.0.1:%d/connections")).text();
await browser.close();
console.log(JSON.stringify({loaded, connections: Number(connections)}));
'''


class RealClients(KeepAliveServer):
    def run_tool(self, args, timeout=60):
        return subprocess.run(args, capture_output=True, text=True, timeout=timeout)

    def test_node_default_agent_reuses_its_sockets(self):
        r = self.run_tool(["node", "-e", NODE_AGENT % PORT])
        got = json.loads(r.stdout)
        self.assertEqual((got["ok"], got["errors"]), (200, 0), r.stderr)
        self.assertLessEqual(got["sockets"], 4)

    def test_python_requests_session(self):
        # Debian's python3-requests is seen by the system python only.
        code = ("import requests\n"
                "with requests.Session() as s:\n"
                "    print(','.join(s.get('http://127.0.0.1:%d/s%%d' %% i).text for i in range(20)))\n"
                "    print(s.get('http://127.0.0.1:%d/connections').text)\n" % (PORT, PORT))
        r = self.run_tool(["/usr/bin/python3", "-c", code])
        self.assertEqual(r.stdout.splitlines(), [",".join("r/s%d" % i for i in range(20)), "1"], r.stderr)

    def test_curl_reuses_one_connection_for_several_urls(self):
        urls = ["http://127.0.0.1:%d/u%d" % (PORT, i) for i in range(3)]
        r = self.run_tool(["curl", "-sv"] + urls)
        self.assertEqual(r.stdout, "r/u0r/u1r/u2")
        self.assertEqual(r.stderr.count("Re-using existing connection") + r.stderr.count("Reusing existing"), 2,
                         r.stderr)

    def test_ab_keep_alive(self):
        r = self.run_tool(["ab", "-k", "-n", "2000", "-c", "8", "http://127.0.0.1:%d/ab" % PORT])
        self.assertIn("Failed requests:        0", r.stdout, r.stdout)
        self.assertRegex(r.stdout, r"Keep-Alive requests:\s+2000\b")

    def test_wrk(self):
        r = self.run_tool(["wrk", "-t2", "-c32", "-d2s", "http://127.0.0.1:%d/w" % PORT])
        self.assertNotIn("Socket errors", r.stdout, r.stdout)
        self.assertNotIn("Non-2xx", r.stdout, r.stdout)
        self.assertGreater(int(re.search(r"(\d+) requests in", r.stdout).group(1)), 1000)

    def test_h2load_pipelined(self):
        r = self.run_tool(["h2load", "--h1", "-n", "8000", "-c", "8", "-m", "16", "http://127.0.0.1:%d/p" % PORT])
        self.assertRegex(r.stdout, r"requests: 8000 total, 8000 started, 8000 done, 8000 succeeded, 0 failed")


class Browser(TestCase):
    def test_chromium_loads_thirty_resources_over_six_connections_at_most(self):
        self.require_node_module(BROWSER_NODE, "playwright-core")
        launcher = os.path.join(BROWSER_NODE, "launch_chromium.mjs")
        self.host(CONF, script=PAGE_SCRIPT).start()
        wait_listening(PORT)
        env = dict(os.environ)
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            env["QX_CHROMIUM_NO_SANDBOX"] = "1"
        with tempfile.TemporaryDirectory() as d:
            page = os.path.join(d, "page.mjs")
            with open(page, "w") as f:
                f.write(CHROMIUM_PAGE % (json.dumps(launcher), PORT, PORT))
            r = subprocess.run(["node", page], capture_output=True, text=True, timeout=60, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        got = json.loads(r.stdout)
        self.assertEqual(got["loaded"], 31)
        # The fetch from Node is one connection of its own.
        self.assertLessEqual(got["connections"] - 1, 6, got)
        self.assertGreaterEqual(got["connections"] - 1, 1, got)


if __name__ == "__main__":
    unittest.main()
