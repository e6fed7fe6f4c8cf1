"""Scripts that misuse the host: they never poll, poll from inside their own
handler, create a thousand servers, keep request objects for later, or raise
errors from finalisers. The process must not crash and errors must be clear."""
import concurrent.futures
import socket
import time
import unittest

from stresslib import harness, summary

CONF = harness.one_server(name="s")
GET = b"GET /%s HTTP/1.1\r\nHost: x\r\n\r\n"


def body_of(answer):
    head, _, rest = answer.partition(b"\r\n\r\n")
    if rest.startswith(b"0\r\n"):
        return head, b""
    size, _, rest = rest.partition(b"\r\n")
    return head, rest[:int(size, 16)]


class HostileScripts(harness.TestCase):
    @classmethod
    def tearDownClass(cls):
        summary("hostile-scripts", kinds="never-poll,self-poll,1000-servers,kept-requests,gc-errors")

    def test_server_never_polled(self):
        h = self.host(CONF, script='''
local core = require "qxhost.core.core"
return function()
  local server = core.create("8080", function() return "late" end)
  io.write("created\\n")
  local t = os.clock() + 1.5
  while os.clock() < t do end   -- busy, never polling
end''')
        h.start()
        h.wait_output("created\n")
        s = socket.create_connection(("127.0.0.1", 8080), timeout=5)
        s.sendall(GET % b"x")
        s.settimeout(0.5)
        with self.assertRaises(socket.timeout):
            s.recv(100)  # nothing is served while nobody polls
        out, status = h.wait_exit(10)
        s.close()
        self.assertEqual(status, 0)

    def test_poll_inside_own_handler_and_other_server(self):
        h = self.host(CONF, script='''
local core = require "qxhost.core.core"
local other = core.create("8081", function() return "other" end)
local server
server = core.create("8080", function(req)
  if req.uri == "/self" then
    local ok, err = pcall(server.poll, server)
    return tostring(ok) .. " " .. err
  end
  other:poll()   -- another server may be polled from a handler
  return "ok"
end)
return function() while true do server:poll() end end''')
        h.start()
        harness.wait_listening(8080)
        _, body = body_of(harness.exchange(8080, GET % b"self"))
        self.assertRegex(body, rb"^false .*poll.*handling a request")
        _, body = body_of(harness.exchange(8080, GET % b"next"))
        self.assertEqual(body, b"ok")

    def test_thousand_servers(self):
        h = self.host(CONF, script='''
local core = require "qxhost.core.core"
return function()
  local servers = {}
  for i = 0, 999 do
    servers[#servers + 1] = core.create(tostring(20000 + i), function(req) return "server " .. i end)
  end
  io.write("created ", #servers, "\\n")
  while true do
    for _, s in ipairs(servers) do s:poll() end
  end
end''')
        h.start()
        h.wait_output("created 1000\n", timeout=30)
        # Every poll may wait 10 ms, so one round over all servers takes seconds:
        # ask three of them at once.
        ports = (20000, 20500, 20999)
        with concurrent.futures.ThreadPoolExecutor(len(ports)) as pool:
            answers = list(pool.map(lambda p: harness.exchange(p, GET % b"x", timeout=30), ports))
        right = [body_of(answer)[1] == b"server %d" % (port - 20000) for port, answer in zip(ports, answers)]
        summary("thousand-servers", servers=1000, asked=len(ports), answered=sum(right), lost=len(ports) - sum(right))
        for port, answer in zip(ports, answers):
            self.assertEqual(body_of(answer)[1], b"server %d" % (port - 20000))

    def test_kept_request_objects(self):
        h = self.host(CONF, script='''
local core = require "qxhost.core.core"
local kept
local function show(label, obj)
  io.write(("%s uri=%s status=%s headers=%s\\n"):format(label, tostring(obj.uri), tostring(obj.status),
    type(obj.http_headers)))
end
return function()
  local server = core.create("8080", function(req) kept = req; return "kept" end)
  while not kept do server:poll() end
  show("after", kept)
  kept:header("X", "y"); kept:set_status(500); kept.status = 404
  server = nil
  collectgarbage(); collectgarbage()
  show("collected", kept)
  kept:header("X", "y"); kept:set_status(500)
  io.write("done\\n")
end''')
        h.start()
        harness.wait_listening(8080)
        harness.exchange(8080, GET % b"first")
        out, status = h.wait_exit(10)
        out = harness.strip_scan_lines(out)
        self.assertIn(b"after uri=nil status=nil headers=nil\n", out)
        self.assertIn(b"collected uri=nil status=nil headers=nil\n", out)
        self.assertTrue(out.endswith(b"done\n"), out)
        self.assertEqual(status, 0)

    def test_errors_in_finalisers(self):
        h = self.host(CONF, script='''
local core = require "qxhost.core.core"
local bomb = {__gc = function() error("gc boom") end}
return function()
  local n = 0
  local server = core.create("8080", function(req)
    n = n + 1
    setmetatable({}, bomb)
    collectgarbage()
    return "served " .. n
  end)
  while n < 3 do server:poll() end
  setmetatable({}, bomb)   -- left for the state's close
end''')
        h.start()
        harness.wait_listening(8080)
        answers = [harness.exchange(8080, GET % b"x") for _ in range(3)]
        out, status = h.wait_exit(10)
        self.assertEqual(status, 0)
        self.assertIn(b"gc boom", out)
        # The finaliser's error surfaces in the handler's collectgarbage():
        # each request is a handler error, answered 500.
        for answer in answers:
            self.assertTrue(answer.startswith(b"HTTP/1.1 500 Server Error\r\n"), answer)


if __name__ == "__main__":
    unittest.main()
