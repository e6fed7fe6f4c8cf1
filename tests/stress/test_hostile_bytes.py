"""Replays the committed corpus of malformed requests from many connections at
once. The process must stay up, give a rejected request nothing but a short
refusal, keep its memory bounded, and answer a good request after every bad one."""
import concurrent.futures
import os
import re
import socket
import time
import unittest

from stresslib import assert_memory_bounded, harness, rss_kib, scaled, start_server, summary

CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hostile")
PORT = harness.PORT
GOOD = b"GET /good HTTP/1.1\r\nHost: x\r\n\r\n"
GOOD_ANSWER = b"HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nok!\r\n0\r\n\r\n"


def load_corpus():
    cases = []
    for name in sorted(os.listdir(CORPUS)):
        with open(os.path.join(CORPUS, name), "rb") as f:
            cases.append((name, name.endswith(".reject"), f.read()))
    return cases


def send_bad(name, rejected, data):
    """Returns an error text, or None when the server behaved."""
    with socket.create_connection(("127.0.0.1", PORT), timeout=10) as s:
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            return None  # closed while we were still sending: refused, no answer
        if rejected:
            # A refusal is a short error answer and the close; the handler never runs.
            got = harness.read_until_close(s, timeout=10)
            refusal = re.match(rb"HTTP/1\.1 (4\d\d|5\d\d) [^\r\n]*\r\nConnection: close\r\nContent-Length: 0\r\n\r\n\Z",
                               harness.undated(got))
            return None if not got or refusal else "%s answered %r" % (name, got[:80])
        # Incomplete input: nothing may come back while the server waits for more.
        s.settimeout(0.2)
        try:
            got = s.recv(100)
            return "%s answered %r" % (name, got[:80]) if got else "%s closed too early" % name
        except socket.timeout:
            return None


def one_round(cases):
    errors = []
    for name, rejected, data in cases:
        err = send_bad(name, rejected, data)
        if err:
            errors.append(err)
        answer = harness.exchange(PORT, GOOD, timeout=10)
        if not harness.is_answer(answer, GOOD_ANSWER):
            errors.append("good request after %s got %r" % (name, answer[:80]))
    return errors


class HostileBytes(harness.TestCase):
    def test_replay_corpus(self):
        cases = load_corpus()
        rounds, workers = scaled(4, 200), 16
        h = start_server(self, 'return req.uri == "/good" and "ok!" or "unexpected"')
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            list(pool.map(lambda _: one_round(cases), range(workers)))  # warm-up
            before = rss_kib(h.proc.pid)
            errors = []
            for batch in pool.map(lambda _: one_round(cases), range(rounds * workers)):
                errors.extend(batch)
        after = rss_kib(h.proc.pid)
        tried = len(cases) * rounds * workers
        # What was measured, before it is judged: the errors counted are the
        # good requests that went unanswered and the bad ones answered wrongly.
        summary("hostile-bytes", bad_inputs_tried=tried, kinds=len(cases), connections=workers,
                rss_growth_kib=after - before, errors=len(errors))
        self.assertIsNone(h.proc.poll(), "qxhost ended")
        self.assertEqual(errors[:10], [])
        assert_memory_bounded(self, after - before, 4096)


if __name__ == "__main__":
    unittest.main()
