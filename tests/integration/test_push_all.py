"""srv:push_all over four workers: python's websockets clients on every worker
each take one message exactly once, typed as a push is; a worker asleep in its
handler has a bounded queue, by messages and by bytes, whose excess is dropped
and counted while the pushing worker goes on answering; across a reload, the
stopping generation takes nothing the new one pushes."""
import collections
import json
import os
import signal
import subprocess

from harness import read_until_close, recv_exactly
from http_scripts import ws_frame
from lifecycle_scripts import CLOSE_1001, TestCase, start_notified, ws_connect

PORT = 18240
WORKERS = 4
HERE = os.path.dirname(os.path.abspath(__file__))
CONF = {"servers": {"web": {"port": PORT, "workers": WORKERS}}, "shared": {"flags": 4096}, "broadcast_ports": []}
QUEUED = 256  # a worker's queue holds this many messages
QUEUED_BYTES = 1 << 20  # and this many bytes of frames

# Commands come as WebSocket messages: "who" names the worker; "sleep" holds
# the worker in its handler for 3 s, flagged in a shared dictionary; "all COUNT
# SIZE KIND [sleeper]" calls push_all COUNT times (once a worker sleeps) and
# answers with every return and the server's dropped count.
SCRIPT = r'''
local core = require "qxhost.core.core"
return function(name, port, server)
  local me = tostring(server.worker)
  local flags = core.shared("flags")
  local srv
  srv = core.create("127.0.0.1:" .. port, function(r)
    local c = r.content
    if c == "who" then return "who " .. me end
    if c == "sleep" then
      flags:set("sleeping", me)
      os.execute("sleep 3")
      flags:delete("sleeping")
      return "slept " .. me
    end
    local count, size, kind, wait = c:match("^all (%d+) (%d+) (%a+) ?(%a*)$")
    if not count then return "?" end
    if wait == "sleeper" then
      local deadline = os.time() + 5
      while not flags:get("sleeping") and os.time() < deadline do end
    end
    local data = (kind == "invalid" and "\255" or "a"):rep(tonumber(size))
    local took = {}
    for i = 1, tonumber(count) do took[i] = r:push_all(data, kind == "binary") end
    return "took " .. table.concat(took, ",") .. " dropped " .. srv:stats().push_all_dropped
  end, {websocket = true})
  while true do srv:poll() end
end
'''


def frame_size(payload):
    return payload + (2 if payload < 126 else 4 if payload < 65536 else 10)


def text_messages(s, last):
    """Reads short server text frames until one starts with last; returns them all."""
    got = []
    while not got or not got[-1].startswith(last):
        head = recv_exactly(s, 2, 10)
        assert head[0] == 0x81 and head[1] < 126, head
        got.append(recv_exactly(s, head[1], 10))
    return got


class PushAll(TestCase):
    def test_push_all_reaches_every_worker_and_a_full_queue_drops(self):
        h = start_notified(self, self.host(CONF, script=SCRIPT), PORT)
        run = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "push_all_clients.py"), str(PORT),
                              str(WORKERS)], capture_output=True, text=True, timeout=90)
        self.assertEqual(run.returncode, 0, run.stderr[-3000:])
        result = json.loads(run.stdout)
        spread = collections.Counter(result["workers"])
        print("%d clients over the workers: %s" % (len(result["workers"]), dict(sorted(spread.items()))))
        self.assertEqual(sorted(spread), list(range(WORKERS)))
        rows = result["rows"]

        def per_worker(row):
            """Each worker's clients got the same pushes: that one Counter per worker."""
            got = collections.defaultdict(list)
            for r in row["received"]:
                self.assertIsNone(r["closed"])
                got[r["worker"]].append(r["pushes"])
            for w, seen in got.items():
                self.assertEqual([s for s in seen if s != seen[0]], [], "worker %d's clients differ" % w)
            return {w: seen[0] for w, seen in got.items()}

        # (row, the frame every client gets once)
        for name, frame in [("once text", "text:5:61"), ("once binary", "binary:5:61"),
                            ("once invalid", "binary:5:ff")]:
            with self.subTest(name):
                row = rows[name]
                self.assertEqual((row["returns"], row["dropped"]), ([WORKERS], 0))
                self.assertEqual(per_worker(row), {w: {frame: 1} for w in range(WORKERS)})

        with self.subTest("full by count"):
            row = rows["full by count"]
            got = {w: sum(c.values()) for w, c in per_worker(row).items()}
            returns = row["returns"]
            print("600 push_alls while worker 1 sleeps: workers took %s, returns from %d to %d, %d dropped, "
                  "pushing took %.1f ms" % (got, min(returns), max(returns), row["dropped"],
                                            1000 * row["push_seconds"]))
            self.assertEqual((got[0], got[1]), (600, QUEUED))
            self.assertEqual(sum(returns), sum(got.values()))
            self.assertEqual(row["dropped"], 600 * WORKERS - sum(returns))
            self.assertLess(min(returns), WORKERS)
            self.assertTrue(all(1 <= n <= WORKERS for n in returns), returns)
            # The sleeper held its worker 3 s; the pusher neither waited for it nor stopped answering.
            self.assertLess(row["push_seconds"], 1.5)
            self.assertTrue(row["sender_answered_before_sleeper"])

        with self.subTest("full by bytes"):
            row = rows["full by bytes"]
            fits = QUEUED_BYTES // frame_size(307200)
            expected = {w: {"binary:307200:61": fits if w == 1 else 6} for w in range(WORKERS)}
            self.assertEqual(per_worker(row), expected)
            self.assertEqual(row["returns"], [WORKERS] * fits + [WORKERS - 1] * (6 - fits))
            self.assertEqual(row["dropped"] - rows["full by count"]["dropped"], 6 - fits)
        h.proc.terminate()
        h.wait_exit(15)

    def test_a_stopping_generation_takes_nothing_of_the_next(self):
        conf = dict(CONF, servers={"web": {"port": PORT, "workers": 2}})
        h = start_notified(self, self.host(conf, script=SCRIPT), PORT)
        old, _ = ws_connect(PORT, timeout=10)
        old.sendall(ws_frame(b"who", True))
        self.assertRegex(text_messages(old, b"who ")[-1], rb"^who [01]$")
        after = len(self.notify.messages)
        h.proc.send_signal(signal.SIGHUP)
        self.notify.wait_for("READY=1", after=self.notify.wait_for("RELOADING=1", after=after) + 1)
        # The old worker is stopping: its close frame came, and its connection stays open
        # for the unanswered close while the new generation pushes.
        self.assertEqual(recv_exactly(old, len(CLOSE_1001), 10), CLOSE_1001)
        new, _ = ws_connect(PORT, timeout=10)
        new.sendall(ws_frame(b"all 1 5 text", True))
        self.assertEqual(text_messages(new, b"took "), [b"aaaaa", b"took 2 dropped 0"])
        self.assertEqual(read_until_close(old, 10), b"")
        new.close()
        old.close()
        h.proc.terminate()
        h.wait_exit(15)
