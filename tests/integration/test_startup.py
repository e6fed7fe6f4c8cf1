"""Start-up: configuration reading and its messages, byte for byte."""
import os
import unittest

from harness import TestCase

QUIET = "return function() end"


class StartupMessages(TestCase):
    # (configuration text, expected stdout, expected exit status)
    CASES = [
        ("empty file fails to parse", "", b"error in 'qxhost.conf' : []\n", 1),
        ("parse error shows the rest of the text", '{"servers": {"a": {"port": 1}},, "x": 1}',
         b"error in 'qxhost.conf' : [ \"x\": 1}]\n", 1),
        ("missing servers", '{"broadcast_ports": [1]}', b"error in 'qxhost.conf' key 'servers' : []\n", 1),
        ("servers not an object", '{"servers": [1, 2]}',
         b"error in 'qxhost.conf' key 'servers' : [not an object]\n", 1),
        ("empty servers still reads broadcast ports", '{"servers": {}, "broadcast_ports": [0, 7]}',
         b"error in 'qxhost.conf' key 'broadcast_ports' : [0]\n", 0),
        ("missing broadcast_ports", '{"servers": {}}',
         b"error in 'qxhost.conf' key 'broadcast_ports' : []\n", 0),
        ("port bounds, skipped servers, each report a line",
         '{"servers": {"lo": {"port": 0}, "neg": {"port": -1}, "hi": {"port": 65535},'
         ' "over": {"port": 65536}, "next": {"port": 80}}, "broadcast_ports": []}',
         b"server 'lo' starting...\n"
         b"error in 'qxhost.conf' key 'neg' 'port' : -1\n"
         b"server 'hi' starting...\n"
         b"error in 'qxhost.conf' key 'over' 'port' : 65536\n"
         b"server 'next' starting...\n", 0),
        ("integer reading of odd values",
         '{"servers": {"str": {"port": "8080"}, "true": {"port": true}, "frac": {"port": 80.5},'
         ' "huge": {"port": 1e12}, "neghuge": {"port": -1e12}}, "broadcast_ports": []}',
         b"server 'str' starting...\n"
         b"server 'true' starting...\n"
         b"server 'frac' starting...\n"
         b"error in 'qxhost.conf' key 'huge' 'port' : 2147483647\n"
         b"error in 'qxhost.conf' key 'neghuge' 'port' : -2147483648\n", 0),
        ("keys in any case, first occurrence wins, duplicate names both start",
         '{"SERVERS": {"a": {"Port": 1, "port": 70000}, "a": {"pORt": 2}}, "servers": {"z": {"port": 3}},'
         ' "Broadcast_Ports": [1, 65535, 65536, 1], "broadcast_ports": [0]}',
         b"server 'a' starting...\n"
         b"server 'a' starting...\n"
         b"error in 'qxhost.conf' key 'broadcast_ports' : [65536]\n", 0),
        ("member without a port object is skipped",
         '{"servers": {"noport": {"other": 1}, "scalar": 5, "ok": {"port": 9}}, "broadcast_ports": []}',
         b"error in 'qxhost.conf' key 'noport' 'port' : missing\n"
         b"error in 'qxhost.conf' key 'scalar' 'port' : missing\n"
         b"server 'ok' starting...\n", 0),
        ("text after the root value is ignored", '{"servers": {}, "broadcast_ports": []} {"x": ',
         b"", 0),
        ("a name's control bytes are escaped: a line end forges no line, a NUL cuts none",
         '{"servers": {"a\\nserver \'x\' starting...": {"port": 1}, "c\\u0000d": {"port": 70000},'
         ' "e\\r": {"no": 1}}, "broadcast_ports": []}',
         b"server 'a\\x0Aserver 'x' starting...' starting...\n"
         b"error in 'qxhost.conf' key 'c\\x00d' 'port' : 70000\n"
         b"error in 'qxhost.conf' key 'e\\x0D' 'port' : missing\n", 0),
        ("format characters in a name are printed, not interpreted",
         '{"servers": {"%s%n%d": {"port": 70000}}, "broadcast_ports": []}',
         b"error in 'qxhost.conf' key '%s%n%d' 'port' : 70000\n", 0),
    ]

    def test_messages(self):
        for label, conf, expected, status in self.CASES:
            with self.subTest(label):
                out, rc = self.host(conf, script=QUIET).run()
                self.assertEqual(out, expected)
                self.assertEqual(rc, status)

    def test_unreadable_file(self):
        for label, setup in [("missing", lambda h: None),
                             ("a directory", lambda h: os.mkdir(os.path.join(h.dir, "qxhost.conf")))]:
            with self.subTest(label):
                h = self.host(None, script=QUIET)
                setup(h)
                out, rc = h.run()
                self.assertTrue(out.startswith(b"error in 'qxhost.conf' : cannot read the file ("), out)
                self.assertTrue(out.endswith(b")\n"), out)
                self.assertEqual(out.count(b"\n"), 1)
                self.assertEqual(rc, 1)

    def test_start_messages_precede_script_output(self):
        script = 'return function(name, port) io.write(name .. "=" .. port .. "\\n") end'
        conf = {"servers": {"one": {"port": 1}, "two": {"port": 2}}, "broadcast_ports": [5]}
        out, rc = self.host(conf, script=script).run()
        head, _, tail = out.partition(b"server 'two' starting...\n")
        self.assertEqual(head, b"server 'one' starting...\n")
        self.assertEqual(sorted(tail.splitlines()), [b"one=1", b"two=2"])
        self.assertEqual(rc, 0)


if __name__ == "__main__":
    unittest.main()
