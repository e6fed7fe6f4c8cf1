"""A small LAN for discovery tests, built inside the test's own namespace.

The namespace that netns-run made is the host side. Lan adds a veth pair to a
device namespace of its own (named with our PID, deleted in cleanup), gives the
host side two addresses on that link and a default route over it, so that
broadcasts to 255.255.255.255 have a route. Broadcasts are also looped back to
sockets of the host side, where Python peers listen for exact bytes.
"""
import os
import re
import select
import socket
import struct
import subprocess
import time

from harness import Host

QXDEVICE = os.environ.get("QXDEVICE_BIN", "")
SO_TIMESTAMPNS = 35

# A script that runs each line of standard input as a Lua chunk and then prints
# a marker, so a test can drive the discovery globals step by step.
REPL = r'''
return function(name, port)
  for line in io.lines() do
    local tag, code = line:match("^(%d+) (.*)$")
    local chunk, err = load(code)
    local ok, e = false, err
    if chunk then ok, e = pcall(chunk) end
    if not ok then io.write("error: ", tostring(e), "\n") end
    io.write("<" .. tag .. ">\n")
  end
end
'''


LOOPBACK_HELLO = re.compile(rb'^\{"ip":"127\.0\.0\.1","port":([0-9]+)\}$')


def loopback_hello_port(data):
    """The port a hello from the listener on 127.0.0.1 gives, or None for any other datagram."""
    m = LOOPBACK_HELLO.match(data)
    return int(m.group(1)) if m else None


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class Lan:
    HOST_IPS = ("10.77.0.1", "10.77.0.3")
    DEVICE_IP = "10.77.0.2"

    def __init__(self):
        pid = os.getpid()
        self.ns = "qxdev-%d" % pid
        self.host_if = "qxh%d" % pid
        self.device_if = "qxd%d" % pid

    def up(self):
        run("ip", "netns", "add", self.ns)
        try:
            run("ip", "link", "add", self.host_if, "type", "veth", "peer", "name", self.device_if, "netns", self.ns)
            for ip in self.HOST_IPS:
                run("ip", "addr", "add", ip + "/24", "dev", self.host_if)
            run("ip", "link", "set", self.host_if, "up")
            run("ip", "route", "add", "default", "via", self.DEVICE_IP, "dev", self.host_if)
            run("ip", "-n", self.ns, "link", "set", "lo", "up")
            run("ip", "-n", self.ns, "addr", "add", self.DEVICE_IP + "/24", "dev", self.device_if)
            run("ip", "-n", self.ns, "link", "set", self.device_if, "up")
            run("ip", "-n", self.ns, "route", "add", "default", "via", self.HOST_IPS[0])
        except Exception:
            self.down()
            raise
        return self

    def down(self):
        # Deleting the namespace deletes the veth pair only later, in the
        # kernel's own time; deleting our end first frees the names at once
        # for the next Lan of this process.
        subprocess.run(["ip", "link", "delete", self.host_if], stderr=subprocess.DEVNULL)
        subprocess.run(["ip", "netns", "delete", self.ns], stderr=subprocess.DEVNULL)

    def device(self, *args):
        """Starts qxdevice in the device namespace; returns the Popen."""
        proc = subprocess.Popen(["ip", "netns", "exec", self.ns, QXDEVICE] + list(args),
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        line = proc.stdout.readline()
        if not line.startswith(b"listening on port"):
            proc.kill()
            proc.wait()
            raise AssertionError("qxdevice did not start: %r" % line)
        return proc


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    if proc.stdout:
        proc.stdout.close()


class Repl:
    """qxhost running REPL: cmd(lua) runs one line and returns what it printed."""

    def __init__(self, test, conf, env=None, preexec=None):
        self.host = test.host(conf, script=REPL, stdin=True, env=env)
        self.host.preexec = preexec
        self.host.start()
        self.tag = 0
        self.seen = 0

    def cmd(self, code, timeout=10.0):
        self.tag += 1
        marker = b"<%d>\n" % self.tag
        self.host.send("%d %s\n" % (self.tag, code))
        out = self.host.wait_output(marker, timeout)
        end = out.index(marker)
        piece = out[self.seen:end]
        self.seen = end + len(marker)
        return piece


class Peer:
    """A UDP socket on the host side that records datagrams with their kernel
    arrival times, so that datagrams on several peers can be put in order."""

    def __init__(self, port=0, ip="0.0.0.0"):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.sock.bind((ip, port))
        self.port = self.sock.getsockname()[1]

    def close(self):
        self.sock.close()

    def take(self, quiet=0.3, limit=None):
        """Every datagram until none has come for `quiet` seconds (or `limit` came):
        a list of (arrival ns, payload, (source ip, port))."""
        got = []
        while limit is None or len(got) < limit:
            ready, _, _ = select.select([self.sock], [], [], quiet)
            if not ready:
                break
            data, anc, _, src = self.sock.recvmsg(70000, 64)
            stamp = 0
            for level, kind, raw in anc:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                    sec, nsec = struct.unpack("qq", raw[:16])
                    stamp = sec * 10**9 + nsec
            got.append((stamp, data, src))
        return got

    def first(self, match, quiet=1.0):
        """What match makes of the first datagram it takes (a true value), as soon as that
        one comes; None once none has come for `quiet` seconds."""
        while True:
            got = self.take(quiet=quiet, limit=1)
            if not got:
                return None
            found = match(got[0][1])
            if found:
                return found

    def send(self, data, to):
        self.sock.sendto(data, to)


def wait_until(check, timeout=5.0, step=0.02):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            return value
        time.sleep(step)
