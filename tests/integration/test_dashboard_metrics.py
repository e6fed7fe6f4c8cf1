"""The dashboard example's /metrics as Prometheus' own tools read it: promtool
checks the text and the Python client parses it, after known traffic to the
running example, and for given figures (two generations, names to escape)
written by the example's own Lua module."""
import json
import os
import shutil
import subprocess
import unittest

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLE = os.path.join(HERE, "..", "..", "examples", "dashboard")
PORT = harness.PORT
NAME = 'dash "board" \\ é'  # a label value to escape: quote and backslash
BOUNDS = ["0.0001", "0.00025", "0.0005", "0.001", "0.0025", "0.005", "0.01", "0.025", "0.05", "0.1", "0.25",
          "0.5", "1", "2.5", "5", "10", "+Inf"]


def promtool(text):
    return subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True)


# The Prometheus Python client's parser, from Debian's python3 (where its
# package is installed): every sample as [name, labels, value].
PARSE = """
import json, sys
from prometheus_client.parser import text_string_to_metric_families
print(json.dumps([[s.name, s.labels, s.value] for f in text_string_to_metric_families(sys.stdin.read())
                  for s in f.samples]))
"""


def samples(text):
    """{(sample name, frozenset of labels): value}; a series seen twice fails."""
    parsed = subprocess.run(["/usr/bin/python3", "-c", PARSE], input=text, capture_output=True, text=True,
                            timeout=30)
    assert parsed.returncode == 0, parsed.stderr
    got = {}
    for name, labels, value in json.loads(parsed.stdout):
        key = (name, frozenset(labels.items()))
        assert key not in got, key
        got[key] = value
    return got


def series(got, name, **labels):
    """The values of name's series whose labels include these, by their other labels."""
    out = {}
    for (sample, have), value in got.items():
        have = dict(have)
        if sample == name and all(have.get(k) == v for k, v in labels.items()):
            out[tuple(sorted((k, v) for k, v in have.items() if k not in labels))] = value
    return out


def one(got, name, **labels):
    found = series(got, name, **labels)
    assert len(found) == 1, (name, found)
    return next(iter(found.values()))


class DashboardMetrics(harness.TestCase):
    def test_metrics_after_known_traffic(self):
        h = self.host(None)
        shutil.copytree(EXAMPLE, h.dir, dirs_exist_ok=True)
        with open(os.path.join(EXAMPLE, "qxhost.conf")) as f:
            conf = json.load(f)
        conf["servers"] = {NAME: conf["servers"]["dashboard"]}
        h.write("qxhost.conf", json.dumps(conf))
        h.start()
        h.wait_output("dashboard on http://127.0.0.1:%d/" % PORT)
        traffic = [  # (request, status class, answered by the handler)
            (b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "2xx", True),
            (b"GET /api/devices HTTP/1.1\r\nHost: x\r\n\r\n", "2xx", True),
            (b"GET /api/heard HTTP/1.0\r\n\r\n", "2xx", True),
            (b"GET /nope HTTP/1.1\r\nHost: x\r\n\r\n", "4xx", True),
            (b"GET /api/sweep HTTP/1.1\r\nHost: x\r\n\r\n", "4xx", True),
            (b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", "4xx", False),  # refused: 400
        ]
        sent = read = 0
        for request, _, _ in traffic:
            answer = harness.exchange(PORT, request)
            self.assertTrue(answer.startswith(b"HTTP/1.1 "), answer)
            sent, read = sent + len(request), read + len(answer)

        scrape = b"GET /metrics HTTP/1.0\r\n\r\n"  # HTTP/1.0: the body comes whole, unchunked
        head, _, body = harness.exchange(PORT, scrape).partition(b"\r\n\r\n")
        self.assertIn(b"\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n", head + b"\r\n")
        text = body.decode()
        checked = promtool(text)
        self.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, ""), text)

        got = samples(text)
        mine = {"server": NAME, "listen": "127.0.0.1:%d" % PORT, "generation": "1", "worker": "0"}
        handled = sum(1 for *_, by_handler in traffic if by_handler)
        # The /metrics request itself is being answered: counted nowhere yet
        # but in the connections accepted and the bytes received.
        expected = {
            "qxhost_http_requests_total": handled,
            "qxhost_http_refused_total": 1,
            "qxhost_http_handler_errors_total": 0,
            "qxhost_http_timeouts_total": 0,
            "qxhost_http_websocket_messages_total": 0,
            "qxhost_http_connections_accepted_total": len(traffic) + 1,
            "qxhost_http_websocket_open": 0,
            "qxhost_http_connections_kept": 0,
            "qxhost_http_received_bytes_total": sent + len(scrape),
            "qxhost_http_sent_bytes_total": read,
            "qxhost_http_push_all_dropped_total": 0,
            "qxhost_http_handler_seconds_count": handled,
        }
        self.assertEqual({name: one(got, name, **mine) for name in expected}, expected)
        classes = {c: sum(1 for _, k, _ in traffic if k == c) for c in ("1xx", "2xx", "3xx", "4xx", "5xx")}
        self.assertEqual(series(got, "qxhost_http_responses_total", **mine),
                         {(("class", c),): n for c, n in classes.items()})
        buckets = series(got, "qxhost_http_handler_seconds_bucket", **mine)
        self.assertEqual(sorted(le for ((_, le),) in buckets), sorted(BOUNDS))
        counts = [buckets[(("le", le),)] for le in BOUNDS]
        self.assertEqual(counts, sorted(counts))  # cumulative
        self.assertEqual(counts[-1], handled)
        self.assertGreater(one(got, "qxhost_http_handler_seconds_sum", **mine), 0)
        self.assertEqual(one(got, "qxhost_discovery_devices"), 0)
        self.assertEqual(one(got, "qxhost_discovery_replies_stored_total"), 0)

        # The page's status line: the figures above, and the /metrics answer.
        status = json.loads(harness.exchange(PORT, b"GET /api/status HTTP/1.0\r\n\r\n").partition(b"\r\n\r\n")[2])
        self.assertEqual({k: status[k] for k in ("type", "requests", "errors", "devices")},
                         {"type": "status", "requests": handled + 1, "errors": 0, "devices": 0})
        self.assertIn(status["p99"], BOUNDS)


# Two generations of one server, both live during a reload, and a second
# server whose name and listening text need every escape.
FIGURES = {
    "servers": [
        {"name": "web", "listen": "8080", "generation": 1, "requests": 200, "handler_errors": 2,
         "connections_open": 3, "handler_seconds": {"buckets": [0, 10, 150, 190, 198] + [200] * 12,
                                                    "bounds": [float(b) for b in BOUNDS[:-1]] + ["+Inf"],
                                                    "count": 200, "sum": 0.123456789}},
        {"name": "web", "listen": "8080", "generation": 2, "requests": 5, "handler_errors": 0,
         "connections_open": 1, "handler_seconds": {"buckets": [5] * 17,
                                                    "bounds": [float(b) for b in BOUNDS[:-1]] + ["+Inf"],
                                                    "count": 5, "sum": 0.0002}},
        {"name": 'say "hi"\\\nnow', "listen": "127.0.0.1:9\n", "generation": 2, "requests": 1,
         "handler_errors": 1, "connections_open": 0,
         "handler_seconds": {"buckets": [0] * 16 + [1], "bounds": [float(b) for b in BOUNDS[:-1]] + ["+Inf"],
                             "count": 1, "sum": 12.5}},
    ],
    "discovery": {"devices": 4, "replies_stored": 9, "replies_rejected": 1, "evicted": 0, "expired": 2},
}

# Runs the example's module on a JSON text given on standard input.
RUN = r'''
package.path = os.getenv("QX_EXAMPLE") .. "/?.lua"
local decode = require "qxhost.json_decode"
local metrics = require "qxhost.metrics"
local stats = decode(io.read("*a"))
io.write(metrics.status_message(stats), "\n", metrics.exposition(stats))
'''


class ExpositionOfGivenFigures(unittest.TestCase):
    maxDiff = None

    def run_module(self, figures):
        got = subprocess.run(["lua5.2", "-e", RUN], input=json.dumps(figures), capture_output=True, text=True,
                             timeout=10, env=dict(os.environ, QX_EXAMPLE=EXAMPLE))
        self.assertEqual(got.returncode, 0, got.stderr)
        status, _, text = got.stdout.partition("\n")
        return json.loads(status), text

    def test_generations_escapes_and_status(self):
        # Counters the figures leave out are written as 0.
        status, text = self.run_module(FIGURES)
        checked = promtool(text)
        self.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, ""), text)
        got = samples(text)
        self.assertEqual(series(got, "qxhost_http_requests_total"), {
            (("generation", "1"), ("listen", "8080"), ("server", "web")): 200,
            (("generation", "2"), ("listen", "8080"), ("server", "web")): 5,
            (("generation", "2"), ("listen", "127.0.0.1:9\n"), ("server", 'say "hi"\\\nnow')): 1,
        })
        self.assertEqual(one(got, "qxhost_http_handler_seconds_sum", generation="1"), 0.123456789)
        self.assertIn('qxhost_http_handler_seconds_sum{server="web",listen="8080",generation="1"} 0.123456789\n',
                      text)
        self.assertEqual(one(got, "qxhost_http_handler_seconds_bucket", generation="1", le="0.00025"), 10)
        self.assertEqual(one(got, "qxhost_http_handler_seconds_count", server="web", generation="2"), 5)
        self.assertEqual({k: one(got, k) for k in ("qxhost_discovery_devices", "qxhost_discovery_expired_total",
                                                    "qxhost_discovery_replies_rejected_total")},
                         {"qxhost_discovery_devices": 4, "qxhost_discovery_expired_total": 2,
                          "qxhost_discovery_replies_rejected_total": 1})
        # 206 answers, of which 99 % is 203.94: 203 took at most 0.0025 s, 205 at most 0.005 s.
        self.assertEqual(status, {"type": "status", "requests": 206, "errors": 3, "open": 4, "devices": 4,
                                  "p99": "0.005"})

    def test_p99(self):
        cases = [  # (cumulative buckets, p99)
            ([0] * 17, None),
            ([100] * 17, "0.0001"),
            ([0] * 16 + [3], "+Inf"),
            ([98] * 16 + [100], "+Inf"),
            ([98] * 4 + [99] * 13, "0.0025"),  # 99 of 99
            ([0] * 9 + [990] + [1000] * 7, "0.1"),
        ]
        for buckets, p99 in cases:
            with self.subTest(buckets=buckets):
                figures = {"servers": [{"name": "w", "listen": "1", "generation": 1, "requests": 0,
                                        "handler_errors": 0, "connections_open": 0,
                                        "handler_seconds": {"buckets": buckets, "count": buckets[-1], "sum": 0,
                                                            "bounds": [float(b) for b in BOUNDS[:-1]] + ["+Inf"]}}],
                           "discovery": {"devices": 0}}
                self.assertEqual(self.run_module(figures)[0]["p99"], p99)


if __name__ == "__main__":
    unittest.main()
