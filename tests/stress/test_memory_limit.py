"""Memory that cannot be had fails one connection, never the process: under
an address-space limit, large replies to WebSocket clients that never read
(each connection holds its own copy; a push, by contrast, is one shared
copy) run out of memory, and the server closes those connections and goes
on answering. Concurrent uploads under the same limit stay inside the
body budget: those it holds complete, the others get 503 before they send."""
import resource
import socket
import threading
import time
import unittest

import stresslib
from harness import CONF, PORT, Host, TestCase, exchange, is_answer, read_until_close, recv_exactly, wait_listening
from http_scripts import UPGRADE, ws_frame

LIMIT = 1 << 30  # address space: room for a few copies of the reply below
SCRIPT = r'''
local core = require "qxhost.core.core"
return function(name, port)
  -- Made once: every message is answered with the same string, so the
  -- copies are the engine's, one in each connection's output.
  local reply = string.rep("p", 150 * 1024 * 1024)
  collectgarbage()
  local srv = core.create(port, function(r)
    if r.is_websocket then return reply end
    return "alive"
  end, {websocket = true})
  print("ready")
  while true do srv:poll() end
end'''


@unittest.skipIf(stresslib.SANITIZED, "sanitizers reserve more address space than the limit allows")
class MemoryLimit(TestCase):
    def test_a_failed_allocation_closes_one_connection_and_the_server_goes_on(self):
        h = self.host(CONF, script=SCRIPT)
        h.preexec = lambda: resource.setrlimit(resource.RLIMIT_AS, (LIMIT, LIMIT))
        h.start()
        h.wait_output("ready", timeout=30)
        wait_listening(PORT)
        clients = []
        for _ in range(8):
            s = socket.create_connection(("127.0.0.1", PORT), timeout=30)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(UPGRADE)
            head = b""
            while not head.endswith(b"\r\n\r\n"):
                head += s.recv(1)
            self.assertTrue(head.startswith(b"HTTP/1.1 101 "), head)
            clients.append(s)
            self.addCleanup(s.close)
        # One after the other, so that each reply is copied before the next message comes.
        answered = closed = 0
        for s in clients:
            s.sendall(ws_frame(b"big", True))
            try:
                first = recv_exactly(s, 2, timeout=30)
            except ConnectionResetError:
                first = b""
            if first == b"\x81\x7f":
                answered += 1
            elif first == b"":
                closed += 1
        alive = exchange(PORT, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        print("memory limit: %d MiB, 150 MiB replies to 8 clients that never read: %d answered, %d closed, "
              "alive after: %s" % (LIMIT >> 20, answered, closed, b"alive" in alive))
        self.assertIsNone(h.proc.poll(), "the process ended")
        self.assertIn(b"alive", alive)
        # Some connection could not have its copy: the limit was reached and survived.
        self.assertGreater(answered, 0)
        self.assertGreater(closed, 0)
        self.assertEqual(answered + closed, len(clients))


UPLOAD_SCRIPT = r'''
local core = require "qxhost.core.core"
return function(name, port)
  local srv = core.create(port, function(r)
    return #r.content .. ":" .. r.content:sub(-5)
  end)
  while true do srv:poll() end
end'''


def upload(size, piece, start, abandon_at=None):
    """One upload that asks for 100-continue, from raw sockets. Returns
    "done" (200 with the body's length and its last bytes echoed), "503"
    (refused with Retry-After: 1 and nothing sent), "reset", or what else came.
    With abandon_at, the body is cut off there by a reset, once it was let in."""
    s = socket.create_connection(("127.0.0.1", PORT), timeout=60)
    try:
        start.wait()
        s.sendall(b"POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\nExpect: 100-continue\r\n\r\n" % size)
        first = b""
        while b"\r\n\r\n" not in first:
            more = s.recv(4096)
            if not more:
                break
            first += more
        if first.startswith(b"HTTP/1.1 503 "):
            whole = first + read_until_close(s, 60)
            ok = is_answer(whole, b"HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nConnection: close\r\n"
                                  b"Content-Length: 0\r\n\r\n")
            return "503" if ok else "503 with %r" % whole
        if first != b"HTTP/1.1 100 Continue\r\n\r\n":
            return "instead of 100: %r" % first[:80]
        sent = 0
        while sent < size:
            if abandon_at is not None and sent >= abandon_at:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
                return "abandoned"
            n = min(len(piece), size - sent)
            s.sendall(piece[:n])
            sent += n
        got = read_until_close(s, 60)
        echoed = b"%d:zzzzz" % size  # the body's length and its last bytes, as the handler read them
        return "done" if got.startswith(b"HTTP/1.1 200 OK\r\n") and echoed in got else "answer %r" % got[:120]
    except (ConnectionResetError, BrokenPipeError):
        return "reset"
    except OSError as e:
        return "error %s" % e
    finally:
        s.close()


def run_uploads(count, size, abandon_at=None):
    piece = b"z" * (1 << 20)
    start = threading.Barrier(count)
    results = [None] * count

    def one(i):
        try:
            results[i] = upload(size, piece, start, abandon_at)
        except threading.BrokenBarrierError:
            results[i] = "no start"

    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    return results


@unittest.skipIf(stresslib.SANITIZED, "sanitizers reserve more address space than the limit allows")
class UploadBudget(TestCase):
    # The case that reset all 30 uploads before the budget existed; it takes
    # a few seconds, so CI runs it whole.
    COUNT, MIB, BUDGET_MIB = 30, 60, 512

    def test_concurrent_uploads_inside_the_budget_complete_and_the_rest_get_503(self):
        conf = dict(CONF, body_memory=self.BUDGET_MIB << 20)
        h = self.host(conf, script=UPLOAD_SCRIPT)
        h.preexec = lambda: resource.setrlimit(resource.RLIMIT_AS, (LIMIT, LIMIT))
        h.start()
        wait_listening(PORT)
        size = self.MIB << 20
        held = self.BUDGET_MIB // self.MIB  # bodies the budget holds at once
        rounds = []
        began = time.monotonic()
        # Twice, with abandoned uploads between: what the budget lent comes
        # back whether a body was answered or cut off by a reset.
        rounds.append(run_uploads(self.COUNT, size))
        abandoned = run_uploads(held, size, abandon_at=8 << 20)
        time.sleep(0.3)  # for the server to read the resets
        rounds.append(run_uploads(self.COUNT, size))
        took = time.monotonic() - began
        for label, results in zip(("first", "after abandoned uploads"), rounds):
            counts = {k: results.count(k) for k in sorted(set(results))}
            print("uploads of %d MiB under a %d MiB address-space limit, budget %d MiB, %s round: %s (%.1f s in all)"
                  % (self.MIB, LIMIT >> 20, self.BUDGET_MIB, label, counts, took))
            with self.subTest(label):
                self.assertGreaterEqual(results.count("done"), held, counts)
                self.assertEqual(results.count("done") + results.count("503"), self.COUNT, counts)
        abandoned_counts = {k: abandoned.count(k) for k in sorted(set(abandoned))}
        print("abandoned uploads: %s" % abandoned_counts)
        self.assertEqual(abandoned.count("abandoned"), held, abandoned_counts)
        self.assertIsNone(h.proc.poll(), "the process ended")
        self.assertNotIn(b"not enough memory", h.output)


if __name__ == "__main__":
    unittest.main()
