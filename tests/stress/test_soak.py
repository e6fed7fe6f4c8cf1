"""Soak: many connection-per-request requests against a trivial handler, and
against one that fails on every third request. Nothing may fail and memory may
not grow once warmed up."""
import re
import unittest

from stresslib import assert_memory_bounded, harness, rss_kib, scaled, start_server, summary, wrk_requests

PORT = harness.PORT


class Soak(harness.TestCase):
    def soak(self, handler, requests, failures_answer=False):
        h = start_server(self, handler, port=PORT)
        wrk_requests(PORT, scaled(20000, 100000), failures_answer=failures_answer)  # warm-up: buffers, Lua heap, allocator
        before = rss_kib(h.proc.pid)
        ok, bad = wrk_requests(PORT, requests, failures_answer=failures_answer)
        after = rss_kib(h.proc.pid)
        self.assertIsNone(h.proc.poll(), "qxhost ended")
        return h, ok, bad, before, after

    def test_trivial_handler(self):
        requests = scaled(100000, 1000000)
        h, ok, bad, before, after = self.soak('return "hello world\\n"', requests)
        summary("soak", requests=ok, failed=bad, rss_growth_kib=after - before)
        self.assertEqual(bad, 0)
        self.assertGreaterEqual(ok, requests)
        assert_memory_bounded(self, after - before, 1024)

    def test_handler_failing_every_third_request(self):
        requests = scaled(30000, 100000)
        h, ok, bad, before, after = self.soak(
            'if n % 3 == 0 then error("third request " .. n, 0) end return "fine"', requests, failures_answer=True)
        # A failed handler still answers (500, an empty body), and its error is printed.
        self.assertEqual(bad, 0)
        self.assertGreaterEqual(ok, requests)
        printed = len(re.findall(rb"^server '[^']*': GET /\S*: third request \d+$", h.output, re.M))
        served = ok + scaled(20000, 100000)  # warm-up included
        summary("soak-errors", requests=ok, errors_printed=printed, failed=bad, rss_growth_kib=after - before)
        self.assertGreaterEqual(printed, served // 3 - 2)
        assert_memory_bounded(self, after - before, 1024)


if __name__ == "__main__":
    unittest.main()
