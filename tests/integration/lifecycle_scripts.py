"""What the stop and reload tests share: a versioned script, a client that
makes a new connection per request and tells apart every way it can fail,
the service manager's socket, and a raw WebSocket client."""
import os
import re
import socket
import time

from harness import Host, TestCase, one_server, read_until_close, recv_exactly, wait_listening  # noqa: F401
from http_scripts import UPGRADE, ws_frame

PORT = 18170
CONF = one_server(PORT, "web")

# The answer names the version; "/slow" takes a while to make, so that a
# request is in flight when a signal comes; a WebSocket server on PORT + 1
# echoes with the version in front; versioned(v, keep_alive=True) keeps the
# web server's connections. What the script does after its poll
# loop ends is printed, so a test sees the cleanup run; both servers are
# drained before the script returns, as docs/scripting.md shows.
VERSIONED = r'''
local core = require "qxhost.core.core"
local version = "%s"
return function(name, port)
  local web = core.create("127.0.0.1:" .. port, function(r)
    if r.uri == "/slow" then
      local t = os.clock() + 0.6
      while os.clock() < t do end
      return ("s"):rep(1000000)
    end
    return version .. "\n"
  end%s)
  local ws = core.create("127.0.0.1:" .. (port + 1), function(r) return version .. ":" .. r.content end,
                         {websocket = true})
  print(version .. " polling")
  local ok, err = pcall(function() while true do web:poll(); ws:poll() end end)
  -- The loop ends at the first server that has stopped; the other finishes too.
  while pcall(web.poll, web) do end
  while pcall(ws.poll, ws) do end
  print(version .. " cleanup: " .. tostring(err))
  if not ok then error(err, 0) end
end
'''


def versioned(version, keep_alive=False):
    return VERSIONED % (version, ", {keep_alive = true}" if keep_alive else "")


def get(path="/", port=PORT, timeout=5.0):
    """One request on a new connection; returns the whole answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: x\r\n\r\n")
        return read_until_close(s, timeout)


def body_of(answer):
    """The body of a chunked answer with one chunk, or None when it is not whole."""
    head, sep, rest = answer.partition(b"\r\n\r\n")
    if not sep or not head.startswith(b"HTTP/1.1 200 OK") or not rest.endswith(b"0\r\n\r\n"):
        return None
    size, _, chunk = rest.partition(b"\r\n")
    n = int(size, 16)
    return chunk[:n] if len(chunk) == n + 2 + 5 else None


def read_kept(s, timeout=5.0):
    """Reads one Content-Length-framed answer; returns (head, body). A reset raises, and so
    does a close before the answer is whole: on a kept connection neither may happen."""
    s.settimeout(timeout)
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = s.recv(4096)
        if not chunk:
            raise AssertionError("closed before a whole head: %r" % got)
        got += chunk
    head, _, body = got.partition(b"\r\n\r\n")
    length = int(re.search(rb"\r\nContent-Length: (\d+)", head).group(1))
    while len(body) < length:
        chunk = s.recv(length - len(body))
        if not chunk:
            raise AssertionError("closed before a whole body: %r" % (head + body))
        body += chunk
    return head, body


def wrk_socket_errors(out):
    """wrk's socket error counts; wrk prints the line only when one of them is not 0."""
    m = re.search(rb"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    names = ("connect", "read", "write", "timeout")
    return dict(zip(names, map(int, m.groups()))) if m else dict.fromkeys(names, 0)


def wrk_requests(out):
    return int(re.search(rb"(\d+) requests in", out).group(1))


class NotifySocket:
    """A datagram socket standing for systemd's: qxhost's sd_notify messages arrive here."""

    def __init__(self, directory):
        self.path = os.path.join(directory, "notify.sock")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.messages = []

    def wait_for(self, text, timeout=10.0, after=0):
        """Waits until a message at index >= after contains the line text; returns its index."""
        deadline = time.monotonic() + timeout
        while True:
            for i in range(after, len(self.messages)):
                if text in self.messages[i].split("\n"):
                    return i
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no %r in %r" % (text, self.messages[after:]))
            self.sock.settimeout(left)
            try:
                self.messages.append(self.sock.recv(4096).decode())
            except socket.timeout:
                pass

    def close(self):
        self.sock.close()


def start_notified(case, h, port=PORT):
    """Starts h with a notify socket of its own, kept in case.notify, and waits until it
    has told READY=1 and listens on port."""
    case.notify = NotifySocket(h.dir)
    case.addCleanup(case.notify.close)
    h.env["NOTIFY_SOCKET"] = case.notify.path
    h.start()
    case.notify.wait_for("READY=1")
    wait_listening(port)
    return h


def ws_connect(port=PORT + 1, timeout=5.0):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(UPGRADE)
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = s.recv(4096)
        if not chunk:
            raise AssertionError("no handshake answer: %r" % got)
        got += chunk
    assert got.startswith(b"HTTP/1.1 101 "), got
    return s, got.partition(b"\r\n\r\n")[2]


def ws_message(s, text, timeout=5.0):
    """Sends a text message; returns the frame bytes of the answer."""
    s.sendall(ws_frame(text.encode(), True))
    return recv_exactly(s, 2 + len(text) + 3, timeout)  # "vN:" in front


CLOSE_1001 = b"\x88\x02\x03\xe9"
