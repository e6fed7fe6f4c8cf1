"""Real clients and the protocol paths around a request: curl, the interim
100-continue answer, WebSocket frames, and server objects of one script."""
import socket
import subprocess
import time
import unittest

from harness import Host, TestCase, exchange, read_until_close, wait_listening
from http_scripts import CONF, PORT, ROUTES, UPGRADE, RoutesServer, chunked, ws_frame


class WithRoutes(RoutesServer):
    def curl(self, *args):
        return subprocess.run(["curl", "-sS", "--max-time", "5", *args], capture_output=True, check=True).stdout

    def test_curl(self):
        url = "http://127.0.0.1:%d" % PORT
        self.assertEqual(self.curl(url + "/path?q=1"), b"GET|/path|q=1|false|0|")
        self.assertEqual(self.curl("--data-binary", "hello", url + "/post"), b"POST|/post|nil|false|5|hello")
        self.assertEqual(self.curl("--http1.0", url + "/old"), b"GET|/old|nil|false|0|")
        head = self.curl("-i", url + "/404")
        self.assertAnswer(head, b"HTTP/1.1 404 Not Found\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\nx")
        self.assertEqual(self.curl("-o", "/dev/null", "-w", "%{http_code}", url + "/418"), b"418")

    def test_continue_when_the_client_waits_gets_the_interim_line_then_the_answer(self):
        with socket.create_connection(("127.0.0.1", PORT), timeout=5) as s:
            s.sendall(b"POST /waits HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n")
            interim = b"HTTP/1.1 100 Continue\r\n\r\n"
            got = b""
            while len(got) < len(interim):
                got += s.recv(100)
            self.assertEqual(got, interim)
            time.sleep(0.2)  # the connection stays open while the client waits
            s.sendall(b"hel")
            time.sleep(0.05)
            s.sendall(b"lo")
            self.assertAnswer(read_until_close(s), chunked(b"POST|/waits|nil|false|5|hello"))

    def test_continue_with_the_body_at_once_gets_the_interim_line_and_the_answer(self):
        got = exchange(PORT, b"POST /eager HTTP/1.1\r\nHost: x\r\nexpect: 100-CONTINUE\r\nContent-Length: 5\r\n\r\nhello")
        self.assertAnswer(got, b"HTTP/1.1 100 Continue\r\n\r\n" + chunked(b"POST|/eager|nil|false|5|hello"))

    def test_websocket_frames_of_each_length_encoding(self):
        for size in (5, 300, 70000):
            for masked in (False, True):
                with self.subTest(size=size, masked=masked):
                    payload = bytes(b"abcdefghij"[i % 10] for i in range(size))
                    got = exchange(PORT, [UPGRADE, ws_frame(payload, masked)], pause=0.05)
                    body = b"GET|/ws|room=1|true|%d|" % size + payload
                    # A frame is answered like a request body chunk, without a last chunk.
                    self.assertAnswer(got, chunked(body, last=False))

    def test_frames_that_arrive_together_each_see_the_request(self):
        got = exchange(PORT, UPGRADE + ws_frame(b"x", True) + ws_frame(b"yy", False))
        self.assertAnswer(got, chunked(b"GET|/ws|room=1|true|1|x", last=False)
                         + b"18\r\nGET|/ws|room=1|true|2|yy\r\n")

    def test_headers_after_the_first_frame_change_nothing(self):
        upgrade = UPGRADE.replace(b"/ws?room=1", b"/ws-headers")
        got = exchange(PORT, upgrade + ws_frame(b"one", True) + ws_frame(b"two", True))
        self.assertAnswer(got, chunked(b"one", b"404 Not Found", b"X-Frame: one\r\n", last=False) + b"3\r\ntwo\r\n")

    def test_upgrade_alone_is_not_answered(self):
        with socket.create_connection(("127.0.0.1", PORT), timeout=0.5) as s:
            s.sendall(UPGRADE)
            with self.assertRaises(socket.timeout):
                s.recv(100)

    def test_frame_over_the_cap_closes_and_the_next_is_served(self):
        huge = bytes([0x82, 0xFF]) + (1 << 40).to_bytes(8, "big") + b"\0\0\0\0" + b"x" * 1000
        self.assertAnswer(exchange(PORT, [UPGRADE, huge], pause=0.05), b"")
        self.assertAnswer(exchange(PORT, b"GET /fine HTTP/1.1\r\nHost: x\r\n\r\n"), chunked(b"GET|/fine|nil|false|0|"))


class ServerObjects(TestCase):
    def run_script(self, script, timeout=10):
        return self.host(CONF, script=script).run(timeout)

    def test_create_arguments_and_failures(self):
        script = r'''
local core = require "qxhost.core.core"
local function try(...) local ok, e = pcall(core.create, ...) io.write(tostring(e), "\n") end
return function()
  local mt = getmetatable(core.create("127.0.0.1:8080", function() end))
  local names = {} for k in pairs(mt) do names[#names + 1] = k end
  table.sort(names)
  io.write(table.concat(names, " "), "\n")
  local t = {} for k in pairs(core) do t[#t + 1] = k end
  table.sort(t)
  io.write(table.concat(t, " "), "\n")
  try("8080", function() end)
  try("127.0.0.1:8080", function() end)
  try("abc", function() end)
  try("70000", function() end)
  try("10.9.8.7:8081", function() end)
  try({}, function() end)
  try("8082", 5)
  io.write(tostring(select(1, pcall(core.create, 8083, function() end))), "\n")
  io.write(select(2, pcall(function() return core.create("8080", function() end) end)), "\n")
end'''
        out, rc = self.run_script(script)
        self.assertEqual(rc, 0)
        lines = out.split(b"starting...\n", 1)[1].split(b"\n")
        self.assertEqual(lines[:11], [
            b"__gc __index __newindex",
            b"create shared",
            b"Cannot bind to port 8080",
            b"Cannot bind to port 127.0.0.1:8080",
            b"Cannot bind to port abc",
            b"Cannot bind to port 70000",
            b"Cannot bind to port 10.9.8.7:8081",
            b"bad argument #1 to '?' (string expected, got table)",
            b"bad argument #2 to '?' (function expected, got number)",
            b"true",
            b"Cannot bind to port 8080",  # no position of the Lua caller in front
        ])

    def test_number_port_listens_and_empty_text_polls_at_once(self):
        script = r'''
local core = require "qxhost.core.core"
return function()
  local nowhere = core.create("", function() return "never" end)
  local start = os.time()
  for i = 1, 3000 do nowhere:poll() end
  io.write("nowhere ", tostring(os.time() - start < 5), "\n")
  local s = core.create(8080, function(r) return "number port " .. r.local_port end)
  while true do s:poll() end
end'''
        with self.host(CONF, script=script) as qx:
            qx.wait_output(b"nowhere true\n", timeout=8)
            wait_listening(PORT)
            self.assertAnswer(exchange(PORT, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"), chunked(b"number port 8080"))

    def test_two_servers_only_the_polled_one_answers_until_the_other_is_polled(self):
        script = r'''
local core = require "qxhost.core.core"
return function()
  local other = core.create(8081, function(r) return "other " .. r.uri end)
  local main
  main = core.create(8080, function(r)
    if r.uri == "/poll-other" then
      for i = 1, 20 do other:poll() end
      return "polled " .. tostring(r.uri)
    end
    return "main"
  end)
  while true do main:poll() end
end'''
        with self.host(CONF, script=script):
            wait_listening(PORT)
            waiting = socket.create_connection(("127.0.0.1", 8081), timeout=1)
            self.addCleanup(waiting.close)
            waiting.sendall(b"GET /o HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertAnswer(exchange(PORT, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"), chunked(b"main"))
            with self.assertRaises(socket.timeout):
                waiting.recv(100)
            # A handler polls the other server: its handler runs nested, and
            # the outer request's properties are intact afterwards.
            self.assertAnswer(exchange(PORT, b"GET /poll-other HTTP/1.1\r\nHost: x\r\n\r\n"), chunked(b"polled /poll-other"))
            self.assertAnswer(read_until_close(waiting), chunked(b"other /o"))

    def test_request_object_of_a_collected_server_does_nothing(self):
        script = r'''
local core = require "qxhost.core.core"
return function()
  local kept
  local s = core.create(8080, function(r) kept = r return "bye" end)
  while not kept do s:poll() end
  for i = 1, 5 do s:poll() end
  s = nil
  collectgarbage() collectgarbage()
  io.write("after ", tostring(kept.uri), " ", tostring(kept.status), "\n")
  kept:header("A", "b") kept:set_status(404) kept.status = 404 kept:poll()
  getmetatable(kept).__gc(kept)
  local fresh = core.create(8080, function(r) return "fresh" end)
  io.write("rebound\n")
  while true do fresh:poll() end
end'''
        with self.host(CONF, script=script) as qx:
            wait_listening(PORT)
            self.assertAnswer(exchange(PORT, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"), chunked(b"bye"))
            qx.wait_output(b"rebound\n")
            self.assertIn(b"after nil nil\n", qx.output)
            self.assertAnswer(exchange(PORT, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"), chunked(b"fresh"))

    def test_request_object_never_stands_for_a_server_allocated_where_its_own_was(self):
        script = r'''
local core = require "qxhost.core.core"
return function()
  local kept
  local s = core.create(8080, function(r) kept = r return "first" end)
  local old = tostring(s)
  while not kept do s:poll() end
  for i = 1, 5 do s:poll() end
  s = nil
  collectgarbage() collectgarbage()
  local fresh, reused
  for i = 1, 200 do
    fresh = core.create(8080, function(r)
      kept:header("X-Stale", "1") kept:set_status(404)
      return tostring(kept.uri) .. " " .. tostring(kept.status) .. " " .. r.uri
    end)
    if tostring(fresh) == old then reused = true break end
    fresh = nil
    collectgarbage() collectgarbage()
  end
  io.write("reused ", tostring(reused), "\n")
  fresh = fresh or core.create(8080, function(r) return "nil nil " .. r.uri end)
  while true do fresh:poll() end
end'''
        with self.host(CONF, script=script) as qx:
            wait_listening(PORT)
            self.assertAnswer(exchange(PORT, b"GET /first HTTP/1.1\r\nHost: x\r\n\r\n"), chunked(b"first"))
            out = qx.wait_output(b"reused ")
            time.sleep(0.1)
            self.assertAnswer(exchange(PORT, b"GET /second HTTP/1.1\r\nHost: x\r\n\r\n"), chunked(b"nil nil /second"))
            # Whether a new server gets the old one's address is the allocator's
            # choice: the engine servers' own blocks, freed and made beside the
            # servers' objects, change which comes back (ASan's quarantine keeps
            # freed memory from coming back at all). Without it, the run above
            # showed the stale object inert on a server elsewhere only.
            if b"reused true\n" not in qx.output:
                self.skipTest("no new server was made where the old one was in 200 tries")

    def test_poll_through_a_kept_request_object_does_nothing(self):
        # Before, the pass ran with nothing holding the server, the collector
        # freed it mid-pass and the pass went on over freed memory.
        script = r'''
local core = require "qxhost.core.core"
return function()
  local kept
  HOLD = core.create(8080, function(r) kept = r return "held " .. r.uri end)
  while not kept do HOLD:poll() end
  io.write("kept\n")
  local start = os.clock()
  while os.clock() - start < 0.5 do kept:poll() end
  io.write("serving\n")
  while true do HOLD:poll() end
end'''
        with self.host(CONF, script=script) as qx:
            wait_listening(PORT)
            self.assertAnswer(exchange(PORT, b"GET /a HTTP/1.1\r\nHost: x\r\n\r\n"), chunked(b"held /a"))
            qx.wait_output(b"kept\n")
            with socket.create_connection(("127.0.0.1", PORT), timeout=5) as waiting:
                waiting.sendall(b"GET /b HTTP/1.1\r\nHost: x\r\n\r\n")
                qx.wait_output(b"serving\n")
                self.assertAnswer(read_until_close(waiting), chunked(b"held /b"))
        script = r'''
local core = require "qxhost.core.core"
return function()
  local kept
  do
    local s = core.create(8080, function(r) kept = r local t = {} for i = 1, 1000 do t[i] = {} end return "x" end)
    while not kept do s:poll() end
  end
  for i = 1, 3000 do kept:poll() collectgarbage("step") end
  io.write("alive\n")
end'''
        qx = self.host(CONF, script=script).start()
        wait_listening(PORT)
        exchange(PORT, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        for _ in range(20):
            try:
                exchange(PORT, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", timeout=0.5)
            except OSError:
                break
        out, rc = qx.wait_exit(20)
        self.assertIn(b"alive\n", out)
        self.assertEqual(rc, 0)

    def test_collection_writes_what_was_answered_and_dispatches_nothing_new(self):
        script = r'''
local core = require "qxhost.core.core"
return function()
  local answered = false
  local s = core.create(8080, function(r) io.write("called ", r.uri, "\n") answered = true return "answered" end)
  while not answered do s:poll() end
  -- The answer is queued, not yet written; a second request, sent only once
  -- no pass runs (a pass reads what it accepts), waits unread.
  io.write("passes over\n")
  local start = os.clock()
  while os.clock() - start < 1.0 do end
  s = nil
  collectgarbage() collectgarbage()
  io.write("collected\n")
  start = os.clock()
  while os.clock() - start < 0.5 do end
end'''
        with self.host(CONF, script=script) as qx:
            wait_listening(PORT)
            first = socket.create_connection(("127.0.0.1", PORT), timeout=5)
            self.addCleanup(first.close)
            first.sendall(b"GET /first HTTP/1.1\r\nHost: x\r\n\r\n")
            qx.wait_output(b"passes over\n")
            second = socket.create_connection(("127.0.0.1", PORT), timeout=5)
            self.addCleanup(second.close)
            second.sendall(b"GET /second HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertAnswer(read_until_close(first), chunked(b"answered"))
            self.assertEqual(read_until_close(second), b"")
            qx.wait_output(b"collected\n")
            self.assertNotIn(b"/second", qx.output)

    def test_server_made_on_a_coroutine_is_served_from_the_main_loop(self):
        script = r'''
local core = require "qxhost.core.core"
return function()
  local co = coroutine.create(function()
    return core.create(8080, function(r) return "co " .. tostring(coroutine.running()) end)
  end)
  local _, s = coroutine.resume(co)
  io.write(coroutine.status(co), "\n")
  collectgarbage()
  while true do s:poll() end
end'''
        with self.host(CONF, script=script):
            wait_listening(PORT)
            got = exchange(PORT, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertTrue(got.startswith(b"HTTP/1.1 200 OK\r\n"), got)
            self.assertIn(b"co thread: ", got)


if __name__ == "__main__":
    unittest.main()
