"""One configured server on several workers: threads with Lua states of their own on one
listening socket, what each script is told, how connections spread over the workers,
a worker stalled in its handler, and reloads that change the number of workers."""
import collections
import json
import os
import re
import signal
import socket
import threading
import time

from harness import read_until_close, recv_exactly
from http_scripts import ws_frame
from lifecycle_scripts import TestCase, read_kept, start_notified, ws_connect

SANITIZED = os.environ.get("QX_SANITIZED") == "1"
PORT = 18230

# Every answer, HTTP or WebSocket, names the generation and the worker that made it;
# "/sleep" holds its worker for 2 s. A worker numbered FAIL raises before it serves.
SCRIPT = r'''
local core = require "qxhost.core.core"
return function(name, port, server)
  local id = server.generation .. ":" .. server.worker
  print(("generation %%d worker %%d of %%d"):format(server.generation, server.worker, server.workers))
  if server.worker == %d then error("worker " .. server.worker .. " refuses", 0) end
  local s = core.create("127.0.0.1:" .. port, function(r)
    if r.uri == "/sleep" then os.execute("sleep 2") end
    if r.uri == "/stats" then return getServerStatsJSON() end
    return id .. "\n"
  end, {keep_alive = true, websocket = true})
  local ok, err = pcall(function() while true do s:poll() end end)
  if not ok then error(err, 0) end
end
'''
CLOSE_REQUEST = b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
KEPT_REQUEST = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"


def conf(workers):
    return json.dumps({"servers": {"web": {"port": PORT, "workers": workers}}, "broadcast_ports": []})


def answer_id(body):
    """(generation, worker) from an answer's body, or None when it is not one."""
    m = re.fullmatch(rb"(\d+):(\d+)\n?", body)
    return (int(m.group(1)), int(m.group(2))) if m else None


def close_mode_get(path="/", timeout=10.0):
    """One request on a new connection; returns its (generation, worker)."""
    with socket.create_connection(("127.0.0.1", PORT), timeout=timeout) as s:
        s.sendall(CLOSE_REQUEST.replace(b"GET / ", b"GET " + path.encode() + b" "))
        answer = read_until_close(s, timeout)
    head, _, body = answer.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200 OK"):
        raise AssertionError("not an answer: %r" % answer)
    return answer_id(body)


def kept_connection():
    s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
    s.sendall(KEPT_REQUEST)
    return s, answer_id(read_kept(s)[1])


def websocket():
    s, _ = ws_connect(PORT, timeout=10)
    s.sendall(ws_frame(b"who", True))
    header = recv_exactly(s, 2)
    return s, answer_id(recv_exactly(s, header[1] & 0x7F))


def one_by_one(opener):
    """Opens count connections, each a moment after the one before has its answer: the worker
    that answered has ended its pass and sleeps again. The kernel hands a connection to the first
    sleeping worker in the order the rearming keeps; one still in its pass is passed over but sees
    the connection too, and on a loaded machine it is often first to accept."""
    def open_all(count, held):
        for _ in range(count):
            held.append(opener())
            time.sleep(0.005)
    return open_all


def all_at_once(count, held):
    """Opens count kept connections before any asks; then each asks."""
    socks = []
    try:
        for _ in range(count):
            socks.append(socket.create_connection(("127.0.0.1", PORT), timeout=10))
        for s in socks:
            s.sendall(KEPT_REQUEST)
        held.extend((s, answer_id(read_kept(s)[1])) for s in socks)
    finally:
        held_socks = {s for s, _ in held}
        for s in socks:
            if s not in held_socks:
                s.close()


def spread(ids, workers):
    """Connections per worker, and max/mean."""
    counts = collections.Counter(w for _, w in ids)
    per_worker = [counts.get(w, 0) for w in range(workers)]
    return per_worker, max(per_worker) / (sum(per_worker) / workers)


class Load:
    """Clients that each make one request per connection until stopped, and tell apart
    every way a request can fail."""

    def __init__(self, clients):
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.ids = collections.Counter()
        self.failures = []
        self.latencies = []
        self.threads = [threading.Thread(target=self.client) for _ in range(clients)]
        for t in self.threads:
            t.start()

    def client(self):
        while not self.stop.is_set():
            began = time.monotonic()
            try:
                got, error = close_mode_get(), None
            except (OSError, AssertionError) as e:  # refused, reset, timed out, cut short
                got, error = None, repr(e)
            took = time.monotonic() - began
            with self.lock:
                if got:
                    self.ids[got] += 1
                    self.latencies.append(took)
                else:
                    self.failures.append(error or "not an id")

    def end(self):
        self.stop.set()
        for t in self.threads:
            t.join(30)
        return self


class Workers(TestCase):
    def serving(self, workers, fail=-1):
        return start_notified(self, self.host(conf(workers), script=SCRIPT % fail), PORT)

    def reload(self, h, workers):
        h.write("qxhost.conf", conf(workers))
        after = len(self.notify.messages)
        h.proc.send_signal(signal.SIGHUP)
        i = self.notify.wait_for("RELOADING=1", after=after)
        self.notify.wait_for("READY=1", after=i + 1)

    def stop(self, h):
        h.proc.send_signal(signal.SIGTERM)
        return h.wait_exit(15)

    def test_configuration_errors_and_auto(self):
        rows = [
            # (workers, what --check prints before its verdict, status): it
            # starts nothing, and announces nothing.
            ("auto", b"", 0),
            (3, b"", 0),
            (0, b"error in 'qxhost.conf' key 'web' 'workers' : 0\n", 1),
            ("many", b"error in 'qxhost.conf' key 'web' 'workers' : \"many\"\n", 1),
        ]
        for workers, line, status in rows:
            with self.subTest(workers=workers):
                h = self.host(conf(workers), script=SCRIPT % -1, args=["--check"])
                out, rc = h.run()
                self.assertEqual((out, rc), (line + (b"check ok\n" if status == 0 else b"check failed\n"), status))

    def test_a_failing_worker_is_named_and_the_others_serve(self):
        h = self.serving(3, fail=2)
        h.wait_output(b"server 'web' worker 2: worker 2 refuses\n")
        seen = collections.Counter(close_mode_get() for _ in range(60))
        self.assertEqual(set(seen), {(1, 0), (1, 1)}, seen)
        # Each worker's server counts apart, named by its worker; the one that failed made none.
        with socket.create_connection(("127.0.0.1", PORT), timeout=10) as s:
            s.sendall(CLOSE_REQUEST.replace(b"GET / ", b"GET /stats "))
            body = read_until_close(s, 10).partition(b"\r\n\r\n")[2]
        servers = json.loads(re.sub(rb"\r\n[0-9A-F]+\r\n", b"", b"\r\n" + body))["servers"]
        self.assertEqual(sorted((e["name"], e["generation"], e["worker"]) for e in servers),
                         [("web", 1, 0), ("web", 1, 1)])
        self.assertEqual(sum(e["requests"] for e in servers), 60)
        out, status = self.stop(h)
        self.assertIn(b"server 'web' starting 3 workers...\n", out)
        self.assertEqual(out.count(b"refuses"), 1)
        self.assertEqual(status, 1)  # a failed worker is a failed server

    def test_connections_spread_over_the_workers(self):
        workers = 4
        h = self.serving(workers)
        rows = [
            # (pattern, opens the connections and returns [(socket, id)], how many, the most one worker may
            # hold of them, short requests on new connections meanwhile)
            ("kept connections opened one by one", one_by_one(kept_connection), 64, 1.25 * 64 / workers, False),
            ("WebSockets held while short requests run", one_by_one(websocket), 200, 1.25 * 200 / workers, True),
            # All at once, the workers race for the queue; the fair share bounds the winner (one more
            # than the mean plus 16 gets in, since the share is checked before each accept).
            ("kept connections opened all at once", all_at_once, 64, 64 / workers + 17, False),
        ]
        for label, opener, count, most, short in rows:
            with self.subTest(label):
                load = Load(2) if short else None
                held = []
                try:
                    opener(count, held)
                finally:
                    if load:
                        load.end()
                    for s, _ in held:
                        s.close()
                per_worker, ratio = spread([i for _, i in held], workers)
                print("%d %s over %d workers: %s, max/mean %.2f%s" % (
                    count, label, workers, per_worker, ratio,
                    ", %d short requests beside them" % sum(load.ids.values()) if load else ""))
                self.assertLessEqual(max(per_worker), most)
                if load:
                    self.assertEqual(load.failures, [])
                # The server has closed its ends before the next row counts.
                time.sleep(0.3)
        self.stop(h)

    def test_a_stalled_worker_strands_no_one(self):
        h = self.serving(4)
        close_mode_get()
        stalled = {}

        def sleeper():
            began = time.monotonic()
            stalled["id"] = close_mode_get("/sleep")
            stalled["took"] = time.monotonic() - began

        t = threading.Thread(target=sleeper)
        t.start()
        time.sleep(0.2)  # the sleeper's worker is in its handler now
        load = Load(4)
        time.sleep(1.5)
        load.end()
        t.join(10)
        lat = sorted(load.latencies)
        p99 = lat[int(len(lat) * 0.99)] if lat else None
        workers_seen = sorted({w for _, w in load.ids})
        print("a worker sleeps 2 s in its handler: %d other requests on workers %s, %d failed, p50 %.1f ms, "
              "p99 %.1f ms, max %.1f ms; the sleeper answered after %.2f s by worker %s"
              % (len(lat), workers_seen, len(load.failures), 1000 * lat[len(lat) // 2], 1000 * p99,
                 1000 * lat[-1], stalled["took"], stalled["id"][1]))
        self.assertEqual(load.failures, [])
        self.assertGreater(len(lat), 100)
        self.assertGreaterEqual(stalled["took"], 2.0)
        # The other three workers answered everyone meanwhile; only a connection the stalled worker
        # took just before its handler began could wait for it.
        self.assertEqual(len(workers_seen), 3)
        self.assertNotIn(stalled["id"][1], workers_seen)
        self.assertLess(p99, 0.5 if SANITIZED else 0.05)
        self.stop(h)

    def test_a_lone_connection_as_the_old_generation_stops(self):
        # The old workers wait on the socket ahead of the new ones, so the first connection after
        # a switch-over tends to wake one of them just as it stops; the new workers must take it
        # although no wake-up came to them. Under load the next connection would hide a loss.
        for workers in (1, 2):
            with self.subTest(workers=workers):
                h = self.serving(workers)
                took = []
                for _ in range(15):
                    self.reload(h, workers)
                    began = time.monotonic()
                    close_mode_get(timeout=3)
                    took.append(time.monotonic() - began)
                print("%d worker(s): the first connection after each of 15 reloads answered in at most %.1f ms"
                      % (workers, 1000 * max(took)))
                self.assertLess(max(took), 1.0)
                self.stop(h)

    def test_reloads_under_load_change_the_number_of_workers(self):
        reloads = 6 if SANITIZED else 20
        for before, after in [(4, 4), (4, 2), (1, 4)]:
            with self.subTest(before=before, after=after):
                h = self.serving(before)
                load = Load(3 if SANITIZED else 6)
                counts = {1: before}
                try:
                    for i in range(reloads):
                        time.sleep(0.1)
                        n = after if i % 2 == 0 else before
                        self.reload(h, n)
                        counts[i + 2] = n
                    time.sleep(0.2)
                finally:
                    load.end()
                out, status = self.stop(h)
                generations = collections.defaultdict(list)
                for g, w, n in re.findall(rb"generation (\d+) worker (\d+) of (\d+)", out):
                    self.assertEqual(int(n), counts[int(g)])
                    generations[int(g)].append(int(w))
                # Every generation ran workers 0 .. N-1, each once.
                self.assertEqual({g: sorted(ws) for g, ws in generations.items()},
                                 {g: list(range(n)) for g, n in counts.items()})
                # No answer names a worker its generation did not have.
                self.assertEqual([gw for gw in load.ids if gw[1] >= counts[gw[0]]], [])
                answered = sum(load.ids.values())
                print("%d -> %d workers, %d reloads under load: %d answers from %d generations, %d failures"
                      % (before, after, reloads, answered, len({g for g, _ in load.ids}), len(load.failures)))
                self.assertEqual(load.failures, [])
                self.assertGreater(answered, 10 * reloads)
                self.assertEqual(status, 0)
