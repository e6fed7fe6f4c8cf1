"""Drives the built qxhost binary in a temporary working directory.

Every test module runs inside a network namespace made by netns-run; the
harness refuses to start qxhost anywhere else, because qxhost broadcasts.
"""
import email.utils
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

QXHOST = os.environ.get("QXHOST_BIN", "")
HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
# Where scripts/install-deps test puts Node's packages that tests drive.
BROWSER_NODE = os.path.join(TESTS, "browser")      # playwright-core
WEBSOCKET_NODE = os.path.join(TESTS, "websocket")  # ws


# The usual test's configuration: one server, "w", on PORT, and no broadcasts.
PORT = 8080


def one_server(port=PORT, name="w"):
    return {"servers": {name: {"port": port}}, "broadcast_ports": []}


CONF = one_server()


def require_netns():
    if os.environ.get("QX_IN_NETNS") != "1":
        raise RuntimeError("integration tests must run under tests/integration/netns-run")


class Host:
    """One qxhost process in a temp directory holding qxhost.conf and scripts.

    conf is a dict (written as JSON) or raw text/bytes; files maps relative
    paths to contents; args is the command line. env adds to the environment; LUA_PATH and LUA_CPATH
    default to the working directory only, so the machine's own Lua modules
    cannot shadow the test's.
    """

    def __init__(self, conf, files=None, env=None, script=None, stdin=False, args=()):
        require_netns()
        self.stdin = stdin
        self.args = list(args)  # qxhost's command line
        self.dir = tempfile.mkdtemp(prefix="qxhost-test-")
        self.cwd = self.dir  # where qxhost starts
        if conf is not None:
            data = json.dumps(conf) if isinstance(conf, (dict, list)) else conf
            self.write("qxhost.conf", data)
        if script is not None:
            self.write("qxhost/core.lua", script)
        for path, content in (files or {}).items():
            self.write(path, content)
        self.env = dict(os.environ)
        for key in ("LUA_PATH", "LUA_PATH_5_2", "LUA_CPATH", "LUA_CPATH_5_2", "LUA_INIT", "LUA_INIT_5_2"):
            self.env.pop(key, None)
        self.env.update(env or {})
        self.proc = None
        self.preexec = None  # runs in the child before qxhost starts (limits, say)
        self._out = bytearray()
        self._lock = threading.Condition()
        self._reader = None

    def write(self, path, content):
        full = os.path.join(self.dir, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(content.encode() if isinstance(content, str) else content)
        return full

    # -- process ---------------------------------------------------------
    def start(self):
        self.proc = subprocess.Popen([QXHOST] + self.args, cwd=self.cwd, env=self.env, preexec_fn=self.preexec,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.PIPE if self.stdin else subprocess.DEVNULL)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self._err = bytearray()
        self._err_reader = threading.Thread(target=self._read_err, daemon=True)
        self._err_reader.start()
        return self

    def _read(self):
        while True:
            chunk = self.proc.stdout.read1(65536)
            if not chunk:
                break
            with self._lock:
                self._out += chunk
                self._lock.notify_all()
        with self._lock:
            self._lock.notify_all()

    def _read_err(self):
        for chunk in iter(lambda: self.proc.stderr.read1(65536), b""):
            self._err += chunk

    @property
    def output(self):
        with self._lock:
            return bytes(self._out)

    @property
    def stderr(self):
        return bytes(self._err)

    def wait_output(self, needle, timeout=10.0):
        """Waits until stdout contains needle; returns everything read so far."""
        needle = needle.encode() if isinstance(needle, str) else needle
        deadline = time.monotonic() + timeout
        with self._lock:
            while needle not in self._out:
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    raise AssertionError("timed out waiting for %r; output so far: %r" % (needle, bytes(self._out)))
                self._lock.wait(min(left, 0.1))
            return bytes(self._out)

    def send(self, data):
        """Writes to qxhost's standard input (Host made with stdin=True)."""
        self.proc.stdin.write(data.encode() if isinstance(data, str) else data)
        self.proc.stdin.flush()

    def wait_exit(self, timeout=10.0):
        """Waits for the process to end on its own; returns (stdout, status)."""
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.stop()
            raise AssertionError("qxhost did not exit within %ss; output: %r" % (timeout, self.output))
        self._reader.join(5)
        self._err_reader.join(5)  # stderr is complete too once the process has ended
        return self.output, status

    def run(self, timeout=10.0):
        return self.start().wait_exit(timeout)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            # A script blocked reading standard input wakes only at its end:
            # without it a stop waits out the grace period and is killed.
            if self.proc.stdin:
                try:
                    self.proc.stdin.close()
                except OSError:
                    pass
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self._reader:
            self._reader.join(5)
        shutil.rmtree(self.dir, ignore_errors=True)
        if self.proc:
            self._err_reader.join(5)
            self.proc.stdout.close()
            self.proc.stderr.close()
            if self.proc.stdin and not self.proc.stdin.closed:
                self.proc.stdin.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


# -- raw TCP ---------------------------------------------------------------
def get(target, version=b"1.1", method=b"GET", headers=b""):
    """A request head without a body: Host first, then headers."""
    return method + b" " + target + b" HTTP/" + version + b"\r\nHost: x\r\n" + headers + b"\r\n"


def connect(port=PORT, host="127.0.0.1", timeout=5.0):
    return socket.create_connection((host, port), timeout=timeout)


def wait_listening(port, host="127.0.0.1", timeout=10.0):
    deadline = time.monotonic() + timeout
    while True:
        try:
            with socket.create_connection((host, port), timeout=1):
                return
        except OSError:
            if time.monotonic() > deadline:
                raise AssertionError("nothing listens on %s:%d" % (host, port))
            time.sleep(0.02)


def exchange(port, data, host="127.0.0.1", timeout=5.0, pause=None):
    """Sends data (bytes, or a list of pieces sent with pause between them) and
    returns every byte received until the server closes the connection; a
    server that closes early (on hostile input) cuts the sending short."""
    pieces = data if isinstance(data, list) else [data]
    with socket.create_connection((host, port), timeout=timeout) as s:
        for i, piece in enumerate(pieces):
            if i and pause:
                time.sleep(pause)
            try:
                s.sendall(piece)
            except (BrokenPipeError, ConnectionResetError):
                break
        return read_until_close(s, timeout)


def read_until_close(s, timeout=5.0):
    s.settimeout(timeout)
    got = bytearray()
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        got += chunk
    return bytes(got)


def recv_exactly(s, n, timeout=5.0, have=b""):
    """Reads until n bytes (have counted) or the server closes."""
    s.settimeout(timeout)
    got = bytearray(have)
    while len(got) < n:
        chunk = s.recv(n - len(got))
        if not chunk:
            break
        got += chunk
    return bytes(got)


# -- the Date line -----------------------------------------------------------
STATUS_LINE = re.compile(rb"HTTP/1\.[01] (\d{3}) [^\r\n]*\r\n")
DATE_LINE = re.compile(rb"Date: ([^\r\n]*)\r\n")
DATE_LINE_BYTES = len(b"Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n")


def check_date(value, slack=120.0):
    """value (bytes) is an IMF-fixdate, in the exact form, within slack seconds of now."""
    text = value.decode("ascii")
    when = email.utils.parsedate_to_datetime(text)
    if when.tzinfo is None or email.utils.format_datetime(when, usegmt=True) != text:
        raise AssertionError("not an IMF-fixdate: %r" % value)
    if abs(when.timestamp() - time.time()) > slack:
        raise AssertionError("Date %r is not now" % value)


def final_responses(data):
    """How many status lines of final answers (and 101s) data holds."""
    return sum(1 for m in STATUS_LINE.finditer(data) if not (m.group(1)[:1] == b"1" and m.group(1) != b"101"))


def undated(data):
    """data without the Date line of each response in it. Every status line but an interim
    one's (100 Continue) must be followed at once by a Date line that check_date takes, so
    that the caller can compare the rest byte for byte."""
    out = bytearray()
    pos = 0
    for m in STATUS_LINE.finditer(data):
        code = m.group(1)
        if code[:1] == b"1" and code != b"101":
            continue
        date = DATE_LINE.match(data, m.end())
        if not date:
            raise AssertionError("no Date line after %r in %r" % (m.group(0), data[:400]))
        check_date(date.group(1))
        out += data[pos:m.end()]
        pos = date.end()
    return bytes(out + data[pos:])


def is_answer(got, want):
    """assertAnswer's question, for code that counts the answers that fail it."""
    try:
        return undated(got) == want
    except AssertionError:
        return False


def recv_answer(s, want, timeout=5.0):
    """Reads as many bytes as want, whose Date lines are left out, would be with them, and
    returns them without those lines."""
    return undated(recv_exactly(s, len(want) + DATE_LINE_BYTES * final_responses(want), timeout))


class TestCase(unittest.TestCase):
    maxDiff = None

    def assertAnswer(self, got, want, msg=None):
        """got, every response of which carries a valid Date line, is want once those are out."""
        self.assertEqual(undated(got), want, msg)

    def host(self, conf, **kw):
        h = Host(conf, **kw)
        self.addCleanup(h.stop)
        return h

    def connect(self, port=PORT, timeout=5.0):
        """A connection to port, closed when the test ends."""
        s = connect(port, timeout=timeout)
        self.addCleanup(s.close)
        return s

    def require_node_module(self, folder, module):
        """Skips the test, saying why, when Node's module is not installed in folder."""
        if not os.path.isdir(os.path.join(folder, "node_modules", module)):
            self.skipTest("Node's %s is not installed in tests/%s (scripts/install-deps test)"
                          % (module, os.path.basename(folder)))


def strip_scan_lines(out):
    """Drops the interface lines the device finder prints (dotted quads, one per
    line) from the start of qxhost's output, for tests that do not look at them."""
    lines = out.split(b"\n")
    i = 0
    while i < len(lines) - 1 and lines[i].count(b".") == 3 and lines[i].replace(b".", b"").isdigit():
        i += 1
    return b"\n".join(lines[i:])
