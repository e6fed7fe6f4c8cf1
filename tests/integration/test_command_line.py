"""What a service manager and an operator see: exit statuses, whole-line
reports and the command line, byte for byte.

The namespace has loopback up, so a serving qxhost first prints the one
address its device finder scans; a check prints none, since it starts no
discovery."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import TestCase, one_server

ONE = one_server(7, "s")
SCAN = b"127.0.0.1\n"
ANNOUNCE = b"server 's' starting...\n"  # serving only: a check starts nothing
PREFIX = b"server 's': "
LOCAL_ONLY = {"LUA_PATH_5_2": "./?.lua", "LUA_CPATH_5_2": "./?.so"}
SYNTAX = (b"error loading module 'qxhost.core' from file './qxhost/core.lua':\n"
          b"\t./qxhost/core.lua:1: <name> or '...' expected near <eof>\n")
NOT_FOUND = (b"module 'qxhost.core' not found:\n\tno field package.preload['qxhost.core']\n"
             b"\tno file './qxhost/core.lua'\n\tno file './qxhost/core.so'\n\tno file './qxhost.so'\n")
GOOD = 'return function(name) io.write(name, " ran\\n") end'
USAGE_HINT = b" (see 'qxhost --help')\n"


class ExitStatus(TestCase):
    # (label, arguments, configuration, script (None: no module), stdout, stderr, status)
    CASES = [
        ("syntax error", [], ONE, "return function(", SCAN + ANNOUNCE + PREFIX + SYNTAX, b"", 1),
        ("missing module", [], ONE, None, SCAN + ANNOUNCE + PREFIX + NOT_FOUND, b"", 1),
        ("uncaught error", [], ONE, 'return function() error("down", 0) end', SCAN + ANNOUNCE + PREFIX + b"down\n", b"", 1),
        ("error object that is not a string", [], ONE, "return function() error({}) end",
         SCAN + ANNOUNCE + PREFIX + b"(error object is a table value)\n", b"", 1),
        ("normal return", [], ONE, GOOD, SCAN + ANNOUNCE + b"s ran\n", b"", 0),
        ("no servers", [], {"servers": {}, "broadcast_ports": []}, GOOD, SCAN, b"", 0),
        ("one failure among good servers",
         [], {"servers": {"a": {"port": 1}, "b": {"port": 2}}, "broadcast_ports": []},
         'return function(name) if name == "b" then error("b fails", 0) end end',
         None, b"", 1),
        ("check, good", ["--check"], ONE, GOOD, b"check ok\n", b"", 0),
        ("check, -t, no servers", ["-t"], {"servers": {}, "broadcast_ports": []}, None, b"check ok\n", b"", 0),
        ("check, syntax error", ["--check"], ONE, "return function(",
         PREFIX + SYNTAX + b"check failed\n", b"", 1),
        ("check, missing module", ["--check"], ONE, None,
         PREFIX + NOT_FOUND + b"check failed\n", b"", 1),
        ("check, a name that would forge a line", ["--check"],
         {"servers": {"s\nserver 't'": {"port": 7}}, "broadcast_ports": []}, None,
         b"server 's\\x0Aserver 't'': " + NOT_FOUND + b"check failed\n", b"", 1),
        ("check does not run the module", ["--check"], ONE, 'io.write("ran\\n") error("ran")',
         b"check ok\n", b"", 0),
        ("check fails on a rejected value",
         ["--check"], {"servers": {"s": {"port": 7}, "big": {"port": 70000}}}, GOOD,
         b"error in 'qxhost.conf' key 'big' 'port' : 70000\n"
         b"error in 'qxhost.conf' key 'broadcast_ports' : []\ncheck failed\n", b"", 1),
        ("check fails on a bad body_memory", ["--check"], dict(ONE, body_memory=-1), GOOD,
         b"error in 'qxhost.conf' key 'body_memory' : -1\ncheck failed\n", b"", 1),
        ("check of an unparsable file", ["--check"], "{", GOOD, b"error in 'qxhost.conf' : []\n", b"", 1),
        ("unknown option", ["--frobnicate"], ONE, GOOD, b"", b"qxhost: unknown argument '--frobnicate'" + USAGE_HINT, 2),
        ("a stray argument", ["qxhost.conf"], ONE, GOOD, b"", b"qxhost: unknown argument 'qxhost.conf'" + USAGE_HINT, 2),
        ("-C without a directory", ["-C"], ONE, GOOD, b"", b"qxhost: option '-C' needs a directory" + USAGE_HINT, 2),
        ("a usage error wins over --help", ["--help", "-x"], ONE, GOOD, b"", b"qxhost: unknown argument '-x'" + USAGE_HINT, 2),
    ]

    def test_table(self):
        for label, args, conf, script, out, err, status in self.CASES:
            with self.subTest(label):
                h = self.host(conf, script=script, env=LOCAL_ONLY, args=args)
                got, rc = h.run()
                if out is not None:
                    self.assertEqual(got, out)
                self.assertEqual(h.stderr, err)
                self.assertEqual(rc, status)


class Options(TestCase):
    def test_help_and_version(self):
        with open(os.path.join(os.path.dirname(__file__), "..", "..", "CMakeLists.txt")) as f:
            version = re.search(r"project\(qxhost VERSION (\S+)", f.read()).group(1)
        for args in (["--help"], ["-h"], ["--check", "--help"]):
            with self.subTest(args):
                h = self.host(None, args=args)  # no qxhost.conf: nothing is read
                out, rc = h.run()
                self.assertTrue(out.startswith(b"usage: qxhost [-C DIR] [--check]\n"), out)
                self.assertIn(b"--directory DIR", out)
                self.assertEqual((h.stderr, rc), (b"", 0))
        h = self.host(None, args=["--version"])
        self.assertEqual(h.run(), (("qxhost %s\n" % version).encode(), 0))

    def test_directory(self):
        elsewhere = tempfile.mkdtemp(prefix="qxhost-cwd-")
        self.addCleanup(shutil.rmtree, elsewhere, True)
        for args in (["-C", "{dir}"], ["--directory", "{dir}"], ["--directory={dir}", "-t"]):
            with self.subTest(args):
                h = self.host(ONE, script=GOOD)
                h.args = [a.format(dir=h.dir) for a in args]
                h.cwd = elsewhere
                out, rc = h.run()
                self.assertEqual(out, b"check ok\n" if "-t" in args else SCAN + ANNOUNCE + b"s ran\n")
                self.assertEqual(rc, 0)
        h = self.host(None, args=["-C", os.path.join(elsewhere, "nothere")])
        out, rc = h.run()
        self.assertEqual((out, rc), (b"", 1))
        self.assertRegex(h.stderr, rb"^qxhost: cannot change to '[^']*/nothere' \(No such file or directory\)\n$")

    def test_check_resolves_a_c_module_without_calling_it(self):
        # (C source, expected stdout): an entry point that must not run, and none at all.
        cases = [
            ('#include <stdio.h>\nint luaopen_qxhost_core(void *L) { puts("loader called"); return 0; }\n',
             rb"^check ok\n$"),
            ("int unrelated(void) { return 0; }\n",
             rb"^server 's': error loading module 'qxhost\.core' from file "
             rb"'\./qxhost/core\.so':\n\t[^\n]*undefined symbol: luaopen_qxhost_core\ncheck failed\n$"),
        ]
        cc = shutil.which("cc") or shutil.which("gcc")
        for source, expected in cases:
            with self.subTest(expected):
                h = self.host(ONE, env=LOCAL_ONLY, args=["--check"])
                os.makedirs(os.path.join(h.dir, "qxhost"))
                subprocess.run([cc, "-shared", "-fPIC", "-o", os.path.join(h.dir, "qxhost", "core.so"), "-x", "c", "-"],
                               input=source.encode(), check=True)
                out, rc = h.run()
                self.assertRegex(out, expected)
                self.assertEqual(rc, 0 if b"ok" in expected else 1)


if __name__ == "__main__":
    unittest.main()
