"""Hostile qxhost.conf files: each gives the defined messages or a clear one,
and the process always ends by itself with status 0 or 1, never by a signal."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "integration"))
from harness import TestCase  # noqa: E402
from stresslib import summary  # noqa: E402

CONFIGS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "configs")
SCRIPT = 'return function(name) io.write("ran " .. name .. "\\n") end'

# One report of the configuration pass.
REPORT = re.compile(
    rb"server '[^\n]*?' starting\.\.\.\n"
    rb"|error in 'qxhost\.conf' key '[^\n]*?' 'port' : (?:-?\d+|missing)\n"
    rb"|error in 'qxhost\.conf' key 'broadcast_ports' : \[-?\d*\]\n"
    rb"|error in 'qxhost\.conf' key 'servers' : \[(?:not an object)?\]\n"
    rb"|ran [^\n]*\n", re.S)


class HostileConfigs(TestCase):
    def run_config(self, name):
        with open(os.path.join(CONFIGS, name), "rb") as f:
            text = f.read()
        out, status = self.host(text, script=SCRIPT).run(timeout=60)
        if status < 0:
            self.signalled.append(name)
        self.assertIn(status, (0, 1), "%s ended by signal %d" % (name, -status))
        return text, out, status

    def setUp(self):
        self.signalled = []

    def test_every_config_gives_known_reports(self):
        tried = []
        names = sorted(os.listdir(CONFIGS))
        for name in names:
            with self.subTest(name):
                text, out, status = self.run_config(name)
                parse = b"error in 'qxhost.conf' : ["
                if out.startswith(parse):
                    # The parser's message shows a tail of the text read, up to its first NUL.
                    shown = out[len(parse):-2]
                    self.assertTrue(out.endswith(b"]\n"))
                    self.assertTrue(text.split(b"\0")[0].endswith(shown), name)
                    self.assertEqual(status, 1)
                else:
                    pos = 0
                    while pos < len(out):
                        m = REPORT.match(out, pos)
                        self.assertIsNotNone(m, "%s: unexpected output at %d: %r" % (name, pos, out[pos:pos + 120]))
                        pos = m.end()
                tried.append(name)
        summary("hostile-configs", files_tried=len(names), known_reports=len(tried), crashes=len(self.signalled))

    def test_thousand_servers_all_run(self):
        _, out, status = self.run_config("servers-1000.conf")
        self.assertEqual(status, 0)
        self.assertEqual(out.count(b"' starting...\n"), 1000)
        self.assertEqual(sorted(l for l in out.splitlines() if l.startswith(b"ran ")),
                         [b"ran s%04d" % i for i in range(1000)])

    def test_format_characters_are_printed_verbatim(self):
        _, out, _ = self.run_config("format-characters.conf")
        self.assertIn(b"error in 'qxhost.conf' key '%s%n%s%n' 'port' : -5", out)
        self.assertIn(b"server '%x%p%%' starting...\n", out)
        self.assertIn(b"error in 'qxhost.conf' key 'broadcast_ports' : [0]\n", out)


if __name__ == "__main__":
    unittest.main()
