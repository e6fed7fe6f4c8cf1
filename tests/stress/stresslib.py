"""Shared pieces of the stress tests: the host under test, memory readings,
a loopback load generator and the one-line summary each test prints."""
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration"))
import harness  # noqa: E402

# FULL=1 selects the documented full forms; CI runs the shortened ones.
FULL = os.environ.get("QX_STRESS_FULL") == "1"


# Sanitizers slow everything down and hold freed memory back, so memory
# figures are reported but not judged there.
SANITIZED = os.environ.get("QX_SANITIZED") == "1"


def assert_memory_bounded(case, growth_kib, limit_kib):
    if not SANITIZED:
        case.assertLess(growth_kib, limit_kib, "memory grew by %d KiB" % growth_kib)


def scaled(short, full):
    return full if FULL else short


def udp_drops(port):
    """Datagrams the kernel dropped on the UDP socket bound to port (receive queue full)."""
    with open("/proc/net/udp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == port:
                return int(fields[-1])
    return 0


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


def serving_script(handler_body):
    """A server script whose handler runs handler_body (Lua, with req and a
    request counter n in scope) in a tight poll loop."""
    return """
local core = require "qxhost.core.core"
local n = 0
return function(name, port)
  local server = core.create(port, function(req)
    n = n + 1
    %s
  end)
  while true do server:poll() end
end""" % handler_body


def start_server(case, handler_body, port=harness.PORT, env=None, preexec=None):
    h = case.host(harness.one_server(port, "stress"),
                  script=serving_script(handler_body), env=env)
    h.preexec = preexec
    h.start()
    harness.wait_listening(port)
    return h


WRK_COUNTER = r"""
-- Counts complete responses by status over all threads.
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init() ok = 0; bad = 0; failed = 0 end
function response(status)
  if status == 200 then ok = ok + 1 elseif status == 500 then failed = failed + 1 else bad = bad + 1 end
end
function done(summary)
  local tok, tbad, tfailed = 0, 0, 0
  for _, t in ipairs(threads) do
    tok = tok + t:get("ok"); tbad = tbad + t:get("bad"); tfailed = tfailed + t:get("failed")
  end
  local e = summary.errors
  io.write(string.format("QX_RESULT ok=%d bad=%d failed=%d connect=%d write=%d timeout=%d\n",
    tok, tbad, tfailed, e.connect, e.write, e.timeout))
end
"""


def wrk_requests(port, count, threads=2, connections=32, path="/", failures_answer=False):
    """Sends at least count connection-per-request GETs with wrk, in runs of a
    few seconds, since wrk itself only stops on time. Returns (responses with
    200, failed requests: other statuses, connect, write and timeout errors).
    With failures_answer, a 500 (a failed handler's answer) counts as served."""
    fd, script = tempfile.mkstemp(suffix=".lua")
    with os.fdopen(fd, "w") as f:
        f.write(WRK_COUNTER)
    ok = failed = 0
    rate = 30000.0  # a first guess; each run measures it again
    try:
        while ok < count:
            seconds = max(1, min(10, int((count - ok) / rate) + 1))
            started = time.monotonic()
            out = subprocess.run(
                ["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % seconds, "--timeout", "5s",
                 "-H", "Connection: close", "-s", script, "http://127.0.0.1:%d%s" % (port, path)],
                capture_output=True, text=True, timeout=seconds + 60).stdout
            line = next((l for l in out.splitlines() if l.startswith("QX_RESULT")), None)
            if line is None:
                raise AssertionError("wrk gave no result:\n" + out)
            fields = {k: int(v) for k, v in (kv.split("=") for kv in line.split()[1:])}
            ok += fields["ok"] + (fields["failed"] if failures_answer else 0)
            failed += (0 if failures_answer else fields["failed"])
            failed += fields["bad"] + fields["connect"] + fields["write"] + fields["timeout"]
            rate = max(1000.0, fields["ok"] / max(0.1, time.monotonic() - started))
    finally:
        os.unlink(script)
    return ok, failed


def summary(name, **fields):
    print("STRESS %s: %s" % (name, ", ".join("%s=%s" % kv for kv in fields.items())), flush=True)
