"""What a script asks of its servers beyond the request: header lookup without
regard to case, srv:address() and srv:close(), against the real binary."""
import os
import re
import resource
import signal
import socket
import subprocess
import time
import unittest

from harness import TestCase, exchange, read_until_close, wait_listening
from http_scripts import CONF, PORT, chunked

# Each lookup a line "key=value", then "pairs:" and what pairs shows, sorted.
HEADERS_SCRIPT = r'''
local core = require "qxhost.core.core"
local LOOKUPS = {"content-type", "Content-Type", "CONTENT-TYPE", "X-Two", "x-two", "X-Case", "x-case", "X-CASE",
                 "Y-Case", "HOST", "X-Absent", "x-absent", 1}
local kept
local function show(h)
  local out = {}
  for _, k in ipairs(LOOKUPS) do out[#out + 1] = tostring(k) .. "=" .. tostring(h[k]) end
  local seen = {}
  for k, v in pairs(h) do seen[#seen + 1] = k .. "=" .. v end
  table.sort(seen)
  out[#out + 1] = "pairs:" .. table.concat(seen, ";")
  return table.concat(out, "\n")
end
return function(name, port)
  local srv = core.create(port, function(r)
    if r.uri == "/kept" then
      collectgarbage() collectgarbage()  -- the table outlives its request, and a collection
      return show(kept)
    elseif r.uri == "/node" then
      return tostring(r.http_headers["Content-Type"]) .. "|" .. tostring(r.http_headers["X-Custom"])
    end
    kept = r.http_headers
    return show(kept) .. "\nshared:" .. tostring(getmetatable(kept) == getmetatable(r.http_headers))
  end)
  while true do srv:poll() end
end'''

# Two pairs of names that differ only in case, sent in opposite orders: a
# lookup in a third case finds the one sent last in both, whatever order
# the table happens to keep.
HEADERS_REQUEST = (b"GET / HTTP/1.1\r\nHost: x\r\ncontent-type: text/plain\r\nX-Two: 1\r\nX-Two: 2\r\n"
                   b"x-case: lower\r\nX-CASE: upper\r\nY-CASE: upper\r\ny-case: lower\r\n\r\n")
HEADERS_SEEN = [
    b"content-type=text/plain",  # exact
    b"Content-Type=text/plain",  # other case
    b"CONTENT-TYPE=text/plain",
    b"X-Two=2",                  # two of one name: the last, as before
    b"x-two=2",
    b"X-Case=upper",             # names differing in case: exact ones as sent, another case the last sent
    b"x-case=lower",
    b"X-CASE=upper",
    b"Y-Case=lower",
    b"HOST=x",
    b"X-Absent=nil",
    b"x-absent=nil",
    b"1=nil",
    b"pairs:Host=x;X-CASE=upper;X-Two=2;Y-CASE=upper;content-type=text/plain;x-case=lower;y-case=lower",
]

NODE_FETCH = r'''
fetch("http://127.0.0.1:%d/node", {headers: {"Content-Type": "text/csv", "X-Custom": "1"}})
  .then(async (r) => console.log(await r.text()))
  .catch((e) => { console.error(String(e)); process.exit(1); });
'''


class HeaderLookup(TestCase):
    def test_lookups_against_what_pairs_shows(self):
        with self.host(CONF, script=HEADERS_SCRIPT):
            wait_listening(PORT)
            got = exchange(PORT, HEADERS_REQUEST)
            body = got.split(b"\r\n\r\n", 1)[1]
            self.assertEqual(body.split(b"\r\n")[1].split(b"\n"), HEADERS_SEEN + [b"shared:true"])
            # The table kept past its handler and a collection still finds names in any case.
            got = exchange(PORT, b"GET /kept HTTP/1.1\r\nHost: y\r\n\r\n")
            self.assertEqual(got.split(b"\r\n\r\n", 1)[1].split(b"\r\n")[1].split(b"\n"), HEADERS_SEEN)
            # Node's fetch sends every name in lower case.
            out = subprocess.run(["node", "-e", NODE_FETCH % PORT], capture_output=True, timeout=30)
            self.assertEqual(out.stdout, b"text/csv|1\n", out.stderr)


ADDRESS_SCRIPT = r'''
local core = require "qxhost.core.core"
local function show(...) io.write(select("#", ...), " ", table.concat({tostring((...)), tostring((select(2, ...)))}, " "), "\n") end
return function(name, port)
  local any = core.create(0, function(r) return table.concat({r:address()}, " ") end)
  show(any:address())
  show(core.create("127.0.0.1:8081", function() end):address())
  show(core.create(8082, function() end):address())
  show(core.create("", function() end):address())
  io.write("ready\n")
  local _, e = pcall(function() while true do any:poll() end end)
  show(e, any:address())
end'''


class Address(TestCase):
    def test_address_and_port_port_zero_and_nowhere(self):
        with self.host(CONF, script=ADDRESS_SCRIPT) as qx:
            out = qx.wait_output(b"ready\n")
            lines = out.split(b"starting...\n", 1)[1].split(b"\n")
            first = re.fullmatch(rb"2 0\.0\.0\.0 (\d+)", lines[0])
            self.assertIsNotNone(first, lines[0])
            chosen = int(first.group(1))
            self.assertNotEqual(chosen, 0)
            self.assertEqual(lines[1:4], [b"2 127.0.0.1 8081", b"2 0.0.0.0 8082", b"1 nil nil"])
            # The port it gives is the one it serves on, and a request object gives the same.
            self.assertAnswer(exchange(chosen, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"),
                             chunked(b"0.0.0.0 %d" % chosen))
            # A stopping server listens nowhere.
            qx.proc.send_signal(signal.SIGTERM)
            out, status = qx.wait_exit()
            self.assertTrue(out.endswith(b"ready\n2 qxhost is stopping nil\n"), out)
            self.assertEqual(status, 0)


# Every call a closed server and its request object take, beside the same
# calls on a server its collection has ended (what __gc runs).
CALLS = r'''
local function calls(s, kept)
  local out = {}
  local function add(name, f)
    local res = table.pack(pcall(f))
    local t = {}
    for i = 1, res.n do t[#t + 1] = tostring(res[i]) end
    out[#out + 1] = name .. " " .. table.concat(t, ",")
  end
  add("poll", function() local t = os.time() for i = 1, 1000 do s:poll() end return os.time() - t <= 1 end)
  add("push", function() return s:push("x") end)
  add("address", function() return s:address() end)
  add("header", function() return s:header("A", "b") end)
  add("set_status", function() return s:set_status(404) end)
  add("status=", function() s.status = 404 return s.status end)
  add("uri", function() return s.uri end)
  add("close", function() return s:close() end)
  add("req uri", function() return kept.uri end)
  add("req poll", function() return kept:poll() end)
  add("req push", function() return kept:push("x") end)
  add("req address", function() return kept:address() end)
  add("req header", function() return kept:header("A", "b") end)
  add("bad header", function() return s:header("A\n", "b") end)
  return out
end
'''

CLOSE_SCRIPT = r'''
local core = require "qxhost.core.core"
''' + CALLS + r'''
return function(name, port)
  local keptA, keptG
  local a = core.create(8081, function(r) keptA = r return "answered by a" end)
  local g = core.create(8082, function(r) keptG = r return "answered by g" end)
  io.write("listening\n")
  io.read()  -- the test has an idle connection and a request on 8081, a request on 8082
  while not (keptA and keptG) do a:poll() g:poll() end
  a:close()
  getmetatable(g).__gc(g)
  -- The port is free in the same pass: no collection, no poll between.
  local b = core.create(8081, function(r) return "answered by b" end)
  io.write("rebound ", table.concat({b:address()}, " "), "\n")
  local ca, cg = calls(a, keptA), calls(g, keptG)
  for i = 1, #ca do io.write(ca[i], " | ", cg[i], "\n") end
  io.write("compared\n")
  while true do b:poll() end
end'''

CLOSED_CALLS = [
    b"poll true,true",   # returns at once, every time
    b"push true,0",
    b"address true,nil",
    b"header true",
    b"set_status true",
    b"status= true,nil",
    b"uri true,nil",
    b"close true",       # again: nothing
    b"req uri true,nil",
    b"req poll true",
    b"req push true,0",
    b"req address true,nil",
    b"req header true",
    b"bad header false,./qxhost/core.lua:25: header: invalid header name",  # arguments are still checked
]


class Close(TestCase):
    def test_close_frees_the_port_at_once_and_acts_as_a_collection(self):
        with self.host(CONF, script=CLOSE_SCRIPT, stdin=True) as qx:
            qx.wait_output(b"listening\n")
            idle = socket.create_connection(("127.0.0.1", 8081), timeout=5)
            self.addCleanup(idle.close)
            asked = socket.create_connection(("127.0.0.1", 8081), timeout=5)
            self.addCleanup(asked.close)
            asked.sendall(b"GET /a HTTP/1.1\r\nHost: x\r\n\r\n")
            other = socket.create_connection(("127.0.0.1", 8082), timeout=5)
            self.addCleanup(other.close)
            other.sendall(b"GET /g HTTP/1.1\r\nHost: x\r\n\r\n")
            qx.send(b"go\n")
            out = qx.wait_output(b"compared\n")
            self.assertIn(b"rebound 0.0.0.0 8081\n", out)
            rows = out.split(b"rebound 0.0.0.0 8081\n", 1)[1].split(b"compared\n")[0].strip().split(b"\n")
            closed = [r.split(b" | ")[0] for r in rows]
            collected = [r.split(b" | ")[1] for r in rows]
            self.assertEqual(closed, CLOSED_CALLS)
            self.assertEqual(closed, collected)
            # What was answered went out whole; the idle connection was closed with the server.
            self.assertAnswer(read_until_close(asked), chunked(b"answered by a"))
            self.assertAnswer(read_until_close(other), chunked(b"answered by g"))
            self.assertEqual(read_until_close(idle), b"")
            # The new server has the port.
            self.assertAnswer(exchange(8081, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"), chunked(b"answered by b"))

    def test_close_inside_its_own_pass_takes_effect_when_the_pass_ends(self):
        # q closes itself from its handler; a closes from a handler of b that
        # a's handler runs nested: neither is freed under its running pass.
        script = r'''
local core = require "qxhost.core.core"
return function(name, port)
  local q, a, b, bDone
  q = core.create(8081, function(r)
    q:close()
    q:close()
    local ip, p = q:address()   -- the pass still runs: the server is as it was
    return "bye " .. tostring(p) .. " " .. r.uri
  end)
  b = core.create(8083, function(r) a:close() bDone = true return "b closed a" end)
  a = core.create(8082, function(r)
    while not bDone do b:poll() end
    return "a after b: " .. tostring(r.uri) .. " " .. tostring(a:address())
  end)
  io.write("listening\n")
  while q:address() do q:poll() end
  io.write("q: ", tostring(q:address()), " ", tostring(core.create(8081, function() end) ~= nil), "\n")
  while a:address() do a:poll() end
  io.write("a: ", tostring(a:address()), " ", tostring(core.create(8082, function() end) ~= nil), "\n")
  while true do b:poll() end
end'''
        with self.host(CONF, script=script) as qx:
            qx.wait_output(b"listening\n")
            self.assertAnswer(exchange(8081, b"GET /quit HTTP/1.1\r\nHost: x\r\n\r\n"), chunked(b"bye 8081 /quit"))
            qx.wait_output(b"q: nil true\n")
            with socket.create_connection(("127.0.0.1", 8082), timeout=5) as s:
                s.sendall(b"GET /outer HTTP/1.1\r\nHost: x\r\n\r\n")
                time.sleep(0.1)
                self.assertAnswer(exchange(8083, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"), chunked(b"b closed a"))
                self.assertAnswer(read_until_close(s), chunked(b"a after b: /outer 0.0.0.0"))
            qx.wait_output(b"a: nil true\n")
            self.assertNotIn(b"rror", qx.output)

    def test_a_handler_making_throwaway_servers_keeps_its_rate(self):
        # At 1,024 descriptors, a handler that left such servers to the
        # collector brought its server down to about 2 requests a second.
        script = r'''
local core = require "qxhost.core.core"
return function(name, port)
  local srv = core.create(port, function(r)
    if r.uri == "/throwaway" then
      local t = core.create(0, function() end)
      local _, p = t:address()
      t:close()
      return "made " .. tostring(p > 0)
    end
    return "plain"
  end)
  while true do srv:poll() end
end'''
        qx = self.host(CONF, script=script)
        qx.preexec = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))
        qx.start()
        wait_listening(PORT)
        self.assertAnswer(exchange(PORT, b"GET /throwaway HTTP/1.1\r\nHost: x\r\n\r\n"), chunked(b"made true"))
        rates = {}
        for path in ("/plain", "/throwaway", "/plain"):
            rates.setdefault(path, []).append(self.wrk(path))
        throwaway = rates["/throwaway"][0]
        plain = max(rates["/plain"])
        descriptors = len(os.listdir("/proc/%d/fd" % qx.proc.pid))
        print("throwaway %.0f req/s, plain %.0f req/s, %d descriptors after" % (throwaway, plain, descriptors))
        # Making a server costs a socket, a bind, a listen and a close, which
        # no work on the request path makes cheaper: under AddressSanitizer
        # the two rates run from 0.29 to 0.5 of each other here. The fault
        # this guards against is three orders of magnitude below.
        self.assertGreater(throwaway, 0.1 * plain)
        self.assertLess(descriptors, 64)

    def wrk(self, path):
        # More servers than the 1,024 descriptors allow, and room for those the
        # process holds: a handler whose servers waited for the collector ran
        # out of descriptors well before. A sanitized build under a loaded
        # suite makes about 1,000 a second, so no more is asked.
        out = subprocess.run(["wrk", "-t1", "-c4", "-d2s", "-H", "Connection: close",
                              "http://127.0.0.1:%d%s" % (PORT, path)], capture_output=True, text=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertNotIn("Non-2xx", out.stdout)
        self.assertNotIn("Socket errors", out.stdout)
        requests = int(re.search(r"(\d+) requests in", out.stdout).group(1))
        self.assertGreater(requests, 1024 + 64, out.stdout)
        return float(re.search(r"Requests/sec:\s+([\d.]+)", out.stdout).group(1))


if __name__ == "__main__":
    unittest.main()
