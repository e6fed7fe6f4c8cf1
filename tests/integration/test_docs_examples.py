"""Every Lua example of docs/scripting.md (and of the README, should it get
any) runs as written against the built binary.

The convention, for whoever writes an example:
- A fenced ```lua block is an example. The line right before its fence may be
  an HTML comment naming it, `<!-- example: NAME -->`, or
  `<!-- example: NAME module -->` / `<!-- example: NAME fragment -->` to say
  how it runs; the comment does not show in the rendered page.
- A block with a line that starts `return function` is a module: it is
  qxhost/core.lua as it stands. Any other block is a fragment: it becomes the
  body of the module's function, `return function(name, port, server) ... end`,
  so it may use `name`, `port` and `server`, and must require what it uses itself.
- Each runs in a directory of its own, with the minimal qxhost.conf the guide
  shows (server "web" on 8080), and must end with status 0: by returning, or
  at the SIGTERM the test sends once its checks are done (a `poll` loop ends
  there by itself).
- An example without a name must end, or listen on 8080, within 10 s; its
  output must be the start-up lines alone, and its server on 8080 must answer
  GET / below 500. A named example gets the checks of its entry in CHECKS
  below instead, which also says what else it prints. A name in CHECKS that no
  longer stands in the documents fails the test.
"""
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import time
import unittest

from harness import PORT, WEBSOCKET_NODE, TestCase, strip_scan_lines

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
DOCUMENTS = ["docs/scripting.md", "README.md"]
WS_MODULE = os.path.join(WEBSOCKET_NODE, "node_modules", "ws")


class Example:
    def __init__(self, path, line, name, mode, text):
        self.path, self.line, self.name, self.text = path, line, name, text
        self.mode = mode or ("module" if re.search(r"^return function", text, re.M) else "fragment")

    def module(self):
        if self.mode == "module":
            return self.text
        return "return function(name, port, server)\n" + self.text + "\nend\n"

    def __str__(self):
        return "%s:%d (%s)" % (self.path, self.line, self.name or "unnamed")


def read_examples(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        lines = f.read().split("\n")
    examples, i = [], 0
    while i < len(lines):
        if lines[i].strip() == "```lua":
            start = i
            name = mode = None
            tag = re.fullmatch(r"<!-- example: ([\w-]+)(?: (module|fragment))? -->", lines[i - 1].strip()) if i else None
            if tag:
                name, mode = tag.group(1), tag.group(2)
            i += 1
            while lines[i].strip() != "```":
                i += 1
            examples.append(Example(path, start + 1, name, mode, "\n".join(lines[start + 1:i]) + "\n"))
        i += 1
    return examples


def minimal_conf():
    """The qxhost.conf the guide gives as the minimal one."""
    with open(os.path.join(ROOT, "docs/scripting.md"), encoding="utf-8") as f:
        text = f.read()
    for block in re.findall(r"```json\n(.*?)```", text, re.S):
        conf = json.loads(block)
        if isinstance(conf, dict) and "servers" in conf:
            return conf
    raise AssertionError("docs/scripting.md shows no qxhost.conf")


# -- clients ---------------------------------------------------------------
def request(method, path, body=None, port=PORT, headers=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        return r.status, r.getheader("Content-Type"), r.read()
    finally:
        c.close()


def wait_port(qx, port=PORT, timeout=10, may_end=False):
    """True once port listens; False if qxhost ended first and may_end."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if qx.proc.poll() is not None:
            if may_end:
                return False
            raise AssertionError("qxhost ended before port %d listened; output: %r" % (port, qx.output))
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    raise AssertionError("nothing listens on %d; output: %r" % (port, qx.output))


NODE_WS = r'''
const WebSocket = require(process.argv[1]);
const ws = new WebSocket(process.argv[2]);
const got = [];
ws.on("open", () => ws.send(process.argv[3]));
ws.on("message", (data, isBinary) => got.push((isBinary ? "binary " : "text ") + data.toString()));
ws.on("error", (e) => { console.error(String(e)); process.exit(1); });
setTimeout(() => { console.log(JSON.stringify(got)); ws.close(); }, Number(process.argv[4]));
'''


def websocket(t, url, message, wait_ms):
    """What Node's ws client hears in wait_ms after sending message."""
    t.require_node_module(WEBSOCKET_NODE, "ws")
    out = subprocess.run(["node", "-e", NODE_WS, WS_MODULE, url, message, str(wait_ms)],
                         capture_output=True, timeout=30)
    if out.returncode != 0:
        raise AssertionError("ws client: %r" % out.stderr)
    return json.loads(out.stdout)


# -- the checks of named examples: each returns the output lines it expects
# beyond the start-up lines (text, or compiled patterns) -------------------
def check_contract(t, qx):
    t.assertEqual(qx.wait_exit(10)[1], 0)  # returns at once: nothing listens
    return []


def check_hello(t, qx):
    wait_port(qx)
    t.assertEqual(request("GET", "/"), (200, None, b"hello\n"))
    return []


def check_address(t, qx):
    out = qx.wait_output(b"listening on ")
    port = int(re.search(rb"listening on 127\.0\.0\.1:(\d+)\n", out).group(1))
    t.assertEqual(request("GET", "/", port=port), (200, None, b"hi\n"))
    return [re.compile(r"listening on 127\.0\.0\.1:\d+")]


def check_free_port(t, qx):
    wait_port(qx)
    # Free twice in a row: the first probe's server was closed, not left to the collector.
    t.assertEqual(request("GET", "/?9000"), (200, None, b"9000 is free\n"))
    t.assertEqual(request("GET", "/?9000"), (200, None, b"9000 is free\n"))
    t.assertEqual(request("GET", "/?%d" % PORT), (200, None, b"%d is taken\n" % PORT))
    t.assertEqual(request("GET", "/quit"), (200, None, b"bye\n"))
    t.assertEqual(qx.wait_exit(10)[1], 0)  # the loop ended with the server
    return []


def check_chat(t, qx):
    wait_port(qx)
    status, kind, page = request("GET", "/")
    t.assertEqual((status, kind), (200, "text/html"))
    t.assertIn(b'new WebSocket("ws://" + location.host + "/room")', page)
    heard = websocket(t, "ws://127.0.0.1:%d/room" % PORT, "hello", 2500)
    t.assertIn("text 127.0.0.1: hello", heard)
    t.assertTrue(any(re.fullmatch(r"text \d\d:\d\d:\d\d", m) for m in heard), heard)
    return []


def check_stopping(t, qx):
    wait_port(qx)
    wait_port(qx, PORT + 1)
    t.assertEqual(request("GET", "/"), (200, None, b"hello\n"))
    t.assertEqual(request("GET", "/"), (200, None, b"hello\n"))
    t.assertEqual(websocket(t, "ws://127.0.0.1:%d/" % (PORT + 1), "echo me", 500), ["text echo me"])
    return ["web: 2 requests served"]  # printed after the SIGTERM, by the cleanup


def check_echo(t, qx):
    wait_port(qx)
    t.assertEqual(request("POST", "/a%20b?x=1", body=b"body\0bytes"),
                  (200, "text/plain", b"POST /a b?x=1 from 127.0.0.1\nbody\0bytes"))
    return []


def check_stats(t, qx):
    wait_port(qx)
    t.assertEqual(request("GET", "/"), (200, None, b"hello\n"))
    status, _, body = request("GET", "/stats")
    t.assertEqual(status, 200)
    # The request reading the figures is not counted yet: only the first is.
    t.assertRegex(body, rb"^1 answered, 0 failed, p99 <= [0-9.e-]+ s\n$")
    return []


def check_shared(t, qx):
    wait_port(qx)
    status, _, token = request("GET", "/login")
    t.assertEqual(status, 200)
    t.assertEqual(request("GET", "/?" + token.decode()), (200, None, b"hit 1, 127.0.0.1\n"))
    t.assertEqual(request("GET", "/"), (200, None, b"hit 2, anonymous\n"))
    return []


def check_discovery(t, qx):
    wait_port(qx)
    t.assertEqual(request("GET", "/"), (200, "application/json", b"[]"))
    t.assertEqual(request("POST", "/sweep"), (200, None, b"swept\n"))  # in the test's own namespace
    return []


def check_devices_silent(t, qx):
    t.assertEqual(qx.wait_exit(10)[1], 0)  # no device heard: prints nothing and returns
    return []


CHECKS = {
    "contract": check_contract,
    "hello": check_hello,
    "address": check_address,
    "free-port": check_free_port,
    "chat": check_chat,
    "stopping": check_stopping,
    "echo": check_echo,
    "stats": check_stats,
    "shared": check_shared,
    "discovery": check_discovery,
    "devices-silent": check_devices_silent,
}


# What a named example needs in qxhost.conf beyond the guide's minimal one:
# the members the guide shows beside it.
EXTRA_CONF = {
    "shared": {"shared": {"sessions": 1048576, "counters": 65536}},
}


def check_unnamed(t, qx):
    if wait_port(qx, may_end=True):
        t.assertLess(request("GET", "/")[0], 500)
    return []


class DocumentExamples(TestCase):
    def test_every_lua_example_runs_as_written(self):
        examples = [e for path in DOCUMENTS for e in read_examples(path)]
        names = [e.name for e in examples if e.name]
        self.assertEqual(sorted(set(CHECKS) - set(names)), [], "checks of examples no longer in the documents")
        self.assertEqual(len(names), len(set(names)), "two examples of one name")
        conf = minimal_conf()
        self.assertEqual(conf["servers"], {"web": {"port": PORT}})
        for example in examples:
            with self.subTest(example=str(example)):
                self.run_example(example, conf)
        print("ran %d examples (%d named)" % (len(examples), len(names)))

    def run_example(self, example, conf):
        conf = dict(conf, **EXTRA_CONF.get(example.name, {}))
        qx = self.host(conf, script=example.module())
        qx.start()
        try:
            expected = CHECKS.get(example.name, check_unnamed)(self, qx)
            if qx.proc.poll() is None:
                qx.proc.send_signal(signal.SIGTERM)
            out, status = qx.wait_exit(15)
        finally:
            qx.stop()  # the next example needs the port
        printed = strip_scan_lines(out).split(b"\n")
        self.assertEqual(printed[0], b"server 'web' starting...", out)
        printed = [line.decode() for line in printed[1:] if line]
        self.assertEqual(len(printed), len(expected), printed)
        for line, want in zip(printed, expected):
            if isinstance(want, str):
                self.assertEqual(line, want)
            else:
                self.assertRegex(line, want)
        self.assertEqual(status, 0, out)


# The map of the engine (docs/internals.md) names files, functions, types,
# members and constants between backticks; each must still be in the code.
INTERNALS = "docs/internals.md"
SOURCE_ROOMS = ["http", "script", "host"]
CODE_NAME = re.compile(r"\b(?:[A-Z]+[a-z]\w*|k[A-Z]\w*|m_\w+|g_\w+|QXHOST_\w+)\b")
PATH = re.compile(r"^[\w/-]+\.(?:h|cpp|md)$")


def code_text():
    """Every source of the rooms with its // comments cut, so that a name
    only a comment still mentions does not count."""
    parts = []
    for room in SOURCE_ROOMS:
        for base, _, files in os.walk(os.path.join(ROOT, room)):
            for name in files:
                if name.endswith((".h", ".cpp")):
                    with open(os.path.join(base, name), encoding="utf-8") as f:
                        parts.extend(re.sub(r"//.*", "", line) for line in f)
    return "".join(parts)


class InternalsNames(unittest.TestCase):
    def test_every_name_in_the_map_is_in_the_code(self):
        with open(os.path.join(ROOT, INTERNALS), encoding="utf-8") as f:
            quoted = re.findall(r"`([^`]+)`", f.read())
        code = set(re.findall(r"\w+", code_text()))
        paths, names, missing = set(), set(), []
        for text in quoted:
            if PATH.match(text):
                paths.add(text)
            names.update(CODE_NAME.findall(text))
        for path in sorted(paths):
            if not any(os.path.exists(os.path.join(ROOT, room, path)) for room in ["", "docs", *SOURCE_ROOMS]):
                missing.append("file " + path)
        missing.extend("name " + n for n in sorted(names) if n not in code)
        self.assertEqual(missing, [], "named in %s, not in the tree" % INTERNALS)
        print("checked %d files and %d names of %s" % (len(paths), len(names), INTERNALS))


if __name__ == "__main__":
    unittest.main()
