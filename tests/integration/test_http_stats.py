"""The engine's counters: srv:stats() after known traffic, counter by counter;
the handler latency histogram; getServerStatsJSON() over two server threads,
discovery replies and a reload."""
import json
import os
import re
import signal
import socket
import time
import unittest

from harness import TestCase, get, one_server, read_until_close, recv_exactly, wait_listening
from http_scripts import UPGRADE, ws_frame
from lan import Lan, Peer, loopback_hello_port, wait_until
from lifecycle_scripts import NotifySocket

PORT = 18210
CONF = one_server(PORT)
KEEP_SECONDS = 3
COUNTERS = ["requests", "responses_1xx", "responses_2xx", "responses_3xx", "responses_4xx", "responses_5xx",
            "handler_errors", "refused", "timeouts", "messages", "connections_accepted", "connections_open",
            "connections_kept", "websocket_open", "bytes_received", "bytes_sent", "push_all_dropped"]
GAUGES = {"connections_open", "connections_kept", "websocket_open"}
BOUNDS = [0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10,
          float("inf")]

# Server "a" on PORT takes the traffic; server "b" on PORT + 1 reports a's
# counters, so that reading them counts nothing on a. Values are written
# with %.17g, math.huge as Infinity, so Python reads back what Lua holds.
SCRIPT = r'''
local core = require "qxhost.core.core"
local function encode(v)
  if type(v) == "table" then
    local t = {}
    if #v > 0 then
      for i, x in ipairs(v) do t[i] = encode(x) end
      return "[" .. table.concat(t, ",") .. "]"
    end
    for k, x in pairs(v) do t[#t + 1] = string.format("%%q", k) .. ":" .. encode(x) end
    return "{" .. table.concat(t, ",") .. "}"
  end
  if v == math.huge then return "Infinity" end
  if type(v) ~= "number" then return string.format("%%q", tostring(v)) end
  return string.format("%%.17g", v)
end
return function(name, port)
  local a = core.create(port, function(r)
    if r.is_websocket then
      if r.content == "raise" then error("message raised", 0) end
      return r.content
    end
    if r.uri == "/raise" then error("handler raised", 0) end
    if r.uri == "/missing" then r:set_status(404) return "none" end
    if r.uri == "/sleep" then os.execute("sleep " .. r.query_string) end
    if r.uri == "/own" then return encode(r:stats()) end
    return "ok " .. #r.content
  end, {websocket = true, keep_alive = %d, max_body = 100})
  local b = core.create(port + 1, function(r)
    if r.uri == "/json" then return getServerStatsJSON() end
    if r.uri == "/gone" then
      -- A finaliser keeps the server object past its own finaliser.
      local holder = setmetatable({s = core.create("", function() end)}, {__gc = function(t) GONE = t.s end})
      holder = nil
      collectgarbage() collectgarbage()
      return tostring(GONE ~= nil) .. " " .. tostring(GONE:stats()) .. " " .. type(r:stats())
    end
    return encode(a:stats())
  end)
  while true do a:poll() b:poll() end
end
''' % KEEP_SECONDS


CLOSE = b"Connection: close\r\n"


def fetch(port, path):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(get(path, headers=CLOSE))
        answer = read_until_close(s, 10)
    head, _, body = answer.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 "), answer
    if b"Transfer-Encoding: chunked" not in head:
        return body
    out = b""
    while True:
        size, _, rest = body.partition(b"\r\n")
        n = int(size, 16)
        if n == 0:
            return out
        out, body = out + rest[:n], rest[n + 2:]


# One connection each: what it sends, how its answer starts (None: no answer),
# and what it adds to the counters besides an accept and its bytes.
UPGRADE_V8 = UPGRADE.replace(b"Version: 13", b"Version: 8")
UPGRADE_NO_KEY = re.sub(rb"Sec-WebSocket-Key: [^\r]*\r\n", b"", UPGRADE)
CASES = [
    ("200", get(b"/ok", headers=CLOSE), b"HTTP/1.1 200 ", {"requests": 1, "responses_2xx": 1}),
    ("404", get(b"/missing", headers=CLOSE), b"HTTP/1.1 404 ", {"requests": 1, "responses_4xx": 1}),
    ("raise", get(b"/raise", headers=CLOSE), b"HTTP/1.1 500 ",
     {"requests": 1, "responses_5xx": 1, "handler_errors": 1}),
    ("100-continue", b"POST /up HTTP/1.1\r\nHost: x\r\nConnection: close\r\nExpect: 100-continue\r\n"
     b"Content-Length: 3\r\n\r\nabc", b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 ",
     {"requests": 1, "responses_1xx": 1, "responses_2xx": 1}),
    ("400", b"GET / HTTP/1.1\r\nHost: x\r\nno colon\r\n\r\n", b"HTTP/1.1 400 ", {"refused": 1, "responses_4xx": 1}),
    ("413", b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 101\r\n\r\n", b"HTTP/1.1 413 ",
     {"refused": 1, "responses_4xx": 1}),
    ("414", b"GET /" + b"u" * 17000 + b" HTTP/1.1\r\nHost: x\r\n\r\n", b"HTTP/1.1 414 ",
     {"refused": 1, "responses_4xx": 1}),
    ("431", b"GET / HTTP/1.1\r\nHost: x\r\nX: " + b"h" * 17000 + b"\r\n\r\n", b"HTTP/1.1 431 ",
     {"refused": 1, "responses_4xx": 1}),
    ("501", b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", b"HTTP/1.1 501 ",
     {"refused": 1, "responses_5xx": 1}),
    ("505", b"GET / HTTP/2.0\r\nHost: x\r\n\r\n", b"HTTP/1.1 505 ", {"refused": 1, "responses_5xx": 1}),
    ("head cut off", b"GET / HT", None, {"refused": 1}),
    ("upgrade, version 8", UPGRADE_V8, b"HTTP/1.1 426 ", {"requests": 1, "responses_4xx": 1}),
    ("upgrade without a key", UPGRADE_NO_KEY, b"HTTP/1.1 400 ", {"requests": 1, "responses_4xx": 1}),
]


# The slow head's 408 must come after the rest of the traffic, not 20 s on:
# test_http_idle waits on the real deadline.
HEAD_DEADLINE_MS = 8000


class Counters(TestCase):
    def setUp(self):
        self.h = self.host(CONF, script=SCRIPT, env={"QXHOST_TEST_HEAD_DEADLINE_MS": str(HEAD_DEADLINE_MS)}).start()
        wait_listening(PORT + 1)
        self.expected = dict.fromkeys(COUNTERS, 0)

    def stats(self):
        return json.loads(fetch(PORT + 1, b"/stats"))

    def connect(self):
        self.expected["connections_accepted"] += 1
        return socket.create_connection(("127.0.0.1", PORT), timeout=10)

    def send(self, s, data):
        s.sendall(data)
        self.expected["bytes_received"] += len(data)

    def took(self, data):
        self.expected["bytes_sent"] += len(data)
        return data

    def add(self, deltas):
        for key, n in deltas.items():
            self.expected[key] += n

    def assert_counters(self, what, gauges=None):
        """Every counter as expected; the gauges too when given (else not looked at)."""
        want = dict(self.expected, **(gauges or {}))

        def seen():
            got = self.stats()
            del got["handler_seconds"]
            if not gauges:
                for key in GAUGES:
                    got[key] = want[key]
            return got

        got = wait_until(lambda: (lambda g: g if g == want else None)(seen()), 5) or seen()
        self.assertEqual(got, want, what)

    def test_counters_after_known_traffic(self):
        # A head that never ends: its 408 comes at its deadline, once the rest has run.
        slow = self.connect()
        self.send(slow, b"GET /slow HTTP/1.1\r\nHost: x\r\n")
        for name, data, answer, deltas in CASES:
            with self.connect() as s:
                self.send(s, data)
                if answer is None:
                    s.shutdown(socket.SHUT_WR)
                got = self.took(read_until_close(s))
            if answer is None:
                self.assertEqual(got, b"", name)
            else:
                self.assertTrue(got.startswith(answer), (name, got[:80]))
            self.add(deltas)
            self.assert_counters(name)

        # A WebSocket session: the 101, two echoed messages and one that raises, then the close.
        ws = self.connect()
        self.send(ws, UPGRADE)
        head = b""
        while b"\r\n\r\n" not in head:
            head += ws.recv(1)
        self.took(head)
        self.assertTrue(head.startswith(b"HTTP/1.1 101 "), head)
        for text in (b"hello", b"raise", b"again"):
            self.send(ws, ws_frame(text, True))
        self.assertEqual(self.took(recv_exactly(ws, 14)), ws_frame(b"hello", False) + ws_frame(b"again", False))
        self.add({"requests": 1, "responses_1xx": 1, "messages": 3, "handler_errors": 1})

        # A kept connection: three requests answered on it, then it waits.
        kept = self.connect()
        self.send(kept, get(b"/k1") + get(b"/k2") + get(b"/k3"))
        answers = b""
        while answers.count(b"ok 0") < 3:
            answers += kept.recv(4096)
        self.took(answers)
        self.add({"requests": 3, "responses_2xx": 3})
        self.assert_counters("open: the slow head, the WebSocket, the kept connection",
                             {"connections_open": 3, "connections_kept": 1, "websocket_open": 1})

        self.send(ws, ws_frame(b"\x03\xe8", True, opcode=8))
        self.assertEqual(self.took(read_until_close(ws)), b"\x88\x02\x03\xe8")
        ws.close()
        self.assert_counters("the WebSocket closed", {"connections_open": 2, "connections_kept": 1, "websocket_open": 0})

        # The kept connection's idle time ends it, and the slow head gets its 408.
        self.assertEqual(read_until_close(kept, KEEP_SECONDS + 5), b"")
        kept.close()
        self.add({"timeouts": 1})
        got = self.took(read_until_close(slow, 30))
        slow.close()
        self.assertTrue(got.startswith(b"HTTP/1.1 408 "), got)
        self.add({"timeouts": 1, "responses_4xx": 1})
        self.assert_counters("all closed", {"connections_open": 0, "connections_kept": 0, "websocket_open": 0})

    def test_stats_of_a_server_gone_and_through_a_request(self):
        self.assertEqual(fetch(PORT + 1, b"/gone"), b"true nil table")
        # Read inside a's own handler: the request being answered is not counted yet.
        own = json.loads(fetch(PORT, b"/own"))
        self.assertEqual((own["requests"], own["connections_accepted"], sorted(own)),
                         (0, 1, sorted(COUNTERS + ["handler_seconds"])))


class Histogram(TestCase):
    def setUp(self):
        self.h = self.host(CONF, script=SCRIPT).start()
        wait_listening(PORT + 1)

    def test_sleeping_handler_and_slow_body_land_in_their_bucket(self):
        fetch(PORT, b"/sleep?0.3")
        fetch(PORT, b"/ok")
        # The time runs from the head complete: a body that comes 0.35 s later counts
        # (less the time the head waited to be read).
        with socket.create_connection(("127.0.0.1", PORT), timeout=10) as s:
            s.sendall(b"POST /body HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 2\r\n\r\n")
            time.sleep(0.35)
            s.sendall(b"hi")
            self.assertIn(b"ok 2", read_until_close(s))
        h = json.loads(fetch(PORT + 1, b"/stats"))["handler_seconds"]
        self.assertEqual(h["bounds"], BOUNDS)
        self.assertEqual(h["count"], 3)
        le = dict(zip(BOUNDS, h["buckets"]))
        # Cumulative: the quick one by 0.25 s, the two slow ones in (0.25, 0.5].
        self.assertEqual((le[0.25], le[0.5], le[float("inf")]), (1, 3, 3), h["buckets"])
        self.assertEqual(h["buckets"], sorted(h["buckets"]))
        self.assertGreaterEqual(h["sum"], 0.3 + 0.25)
        self.assertLess(h["sum"], 0.25 + 0.5 + 0.5)

        js = next(s for s in json.loads(fetch(PORT + 1, b"/json"))["servers"] if s["listen"] == str(PORT))
        jh = js["handler_seconds"]
        self.assertEqual((jh["buckets"], jh["count"]), (h["buckets"], h["count"]))
        self.assertEqual(jh["bounds"], BOUNDS[:-1] + ["+Inf"])
        self.assertAlmostEqual(jh["sum"], h["sum"], places=6)


# Two server threads of one script; after a stop the script keeps its server
# object (so the server stays live) until the test writes "release".
TWO_THREADS = r'''
local core = require "qxhost.core.core"
return function(name, port)
  local srv = core.create(port, function(r)
    if r.uri == "/json" then return getServerStatsJSON() end
    if r.uri == "/sweep" then canEveroneHearMe() return "swept" end
    return name
  end)
  local ok, err = pcall(function() while true do srv:poll() end end)
  for _ = 1, 300 do
    local f = io.open("release")
    if f then f:close() break end
    os.execute("sleep 0.05")
  end
  if not ok then error(err, 0) end
end
'''
BROADCAST = 9999
TTL = 3
DEVICES = 4100  # past the registry's 4096


class StatsJson(TestCase):
    def setUp(self):
        self.lan = Lan().up()
        self.addCleanup(self.lan.down)
        self.peer = Peer(BROADCAST)
        self.addCleanup(self.peer.close)
        conf = {"servers": {"alpha": {"port": PORT}, "beta": {"port": PORT + 1}}, "broadcast_ports": [BROADCAST],
                "device_ttl": TTL}
        self.h = self.host(conf, script=TWO_THREADS)
        self.notify = NotifySocket(self.h.dir)
        self.addCleanup(self.notify.close)
        self.h.env["NOTIFY_SOCKET"] = self.notify.path
        self.h.start()
        self.notify.wait_for("READY=1")
        self.answered = {PORT: 0, PORT + 1: 0}

    def get(self, port, path):
        body = fetch(port, path)
        self.answered[port] += 1
        return body

    def figures(self):
        return json.loads(self.get(PORT, b"/json"))

    def listener_port(self):
        self.peer.take(quiet=0.05)
        self.assertEqual(self.get(PORT, b"/sweep"), b"swept")
        port = self.peer.first(loopback_hello_port, quiet=0.5)
        if not port:
            raise AssertionError("no hello for 127.0.0.1")
        return port

    def test_two_threads_discovery_and_a_reload(self):
        for _ in range(3):
            self.assertEqual(self.get(PORT + 1, b"/"), b"beta")
        to = ("127.0.0.1", self.listener_port())
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(sender.close)
        rejected = [b"not json", b'{"deviceid":"' + b"x" * 1025 + b'","ip":"","devname":"","qxversion":"","port":1}',
                    b'{"deviceid":"d","ip":"","devname":"","qxversion":"","port":1,"deep":' + b"[" * 40 + b"]" * 40 + b"}",
                    b'{"deviceid":"d","ip":"","devname":""}']
        replies = [b'{"deviceid":"d-%05d","ip":"10.0.0.1","devname":"n","qxversion":"1","port":1}' % i
                   for i in range(DEVICES)] + [b'{"deviceid":"d-%05d","ip":"","devname":"","qxversion":"","port":2}'
                                               % (DEVICES - 1)]
        # In batches the listener has taken whole, so the kernel drops none.
        sent = 0
        for batch in [rejected] + [replies[i:i + 100] for i in range(0, len(replies), 100)]:
            for datagram in batch:
                sender.sendto(datagram, to)
            sent += len(batch)
            d = wait_until(lambda: (lambda d: d if d["replies_stored"] + d["replies_rejected"] == sent else None)(
                self.figures()["discovery"]), 10)
            self.assertTrue(d, "the listener did not take %d datagrams" % sent)

        f = self.figures()
        self.assertEqual(f["discovery"], {"devices": 4096, "replies_stored": DEVICES + 1, "replies_rejected": 4,
                                          "evicted": DEVICES - 4096, "expired": 0})
        servers = {(s["name"], s["generation"]): s for s in f["servers"]}
        self.assertEqual(sorted(servers), [("alpha", 1), ("beta", 1)])
        alpha, beta = servers["alpha", 1], servers["beta", 1]
        self.assertEqual((alpha["listen"], beta["listen"]), (str(PORT), str(PORT + 1)))
        # The request reading the figures is counted once it is answered.
        self.assertEqual((alpha["requests"], alpha["responses_2xx"]), (self.answered[PORT] - 1,) * 2)
        self.assertEqual((beta["requests"], beta["responses_2xx"], beta["connections_accepted"]), (3, 3, 3))
        self.assertEqual(beta["handler_seconds"]["count"], 3)
        self.assertEqual(beta["bytes_received"], 3 * len(get(b"/", headers=CLOSE)))

        # Silent past the time to live, every device expires.
        time.sleep(TTL + 0.5)
        self.assertEqual(self.figures()["discovery"], {"devices": 0, "replies_stored": DEVICES + 1,
                                                       "replies_rejected": 4, "evicted": DEVICES - 4096,
                                                       "expired": 4096})

        # A reload: the new servers start at zero beside the old ones, still live.
        old_alpha = self.answered[PORT]
        after = len(self.notify.messages)
        self.h.proc.send_signal(signal.SIGHUP)
        self.notify.wait_for("READY=1", after=self.notify.wait_for("RELOADING=1", after=after) + 1)
        f = wait_until(lambda: (lambda f: f if len(f["servers"]) == 4 else None)(self.figures()), 5)
        self.assertTrue(f, "both generations did not show")
        servers = {(s["name"], s["generation"]): s for s in f["servers"]}
        self.assertEqual(sorted(servers), [("alpha", 1), ("alpha", 2), ("beta", 1), ("beta", 2)])
        self.assertEqual(servers["beta", 2]["requests"], 0)
        self.assertEqual(servers["beta", 2]["listen"], str(PORT + 1))
        self.assertEqual(servers["beta", 1]["requests"], 3)
        # Until the old alpha has seen its stop, it may still take one from the shared socket.
        self.assertGreaterEqual(servers["alpha", 1]["requests"], old_alpha)
        self.assertEqual(servers["alpha", 1]["requests"] + servers["alpha", 2]["requests"], self.answered[PORT] - 1)

        self.h.write("release", "")
        f = wait_until(lambda: (lambda f: f if len(f["servers"]) == 2 else None)(self.figures()), 10)
        self.assertTrue(f, "the old generation did not go")
        self.assertEqual(sorted((s["name"], s["generation"]) for s in f["servers"]), [("alpha", 2), ("beta", 2)])


if __name__ == "__main__":
    unittest.main()
