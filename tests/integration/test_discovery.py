"""LAN discovery through the real binary, on a veth LAN between this test's
namespace and a device namespace: hellos, replies, the device list, the
rescan rule and the rules of the three script globals."""
import json
import resource
import re
import time
import unittest

from harness import TestCase
from lan import Lan, Peer, Repl, stop, wait_until

P, Q = 9999, 9998
CONF = {"servers": {"s": {"port": 1}}, "broadcast_ports": [P, P, Q]}
ADDRESSES = ["127.0.0.1", "10.77.0.1", "10.77.0.3"]
SCAN_LINES = "".join(a + "\n" for a in ADDRESSES).encode()
HELLO = re.compile(rb'^\{"ip":"([0-9.]+)","port":([0-9]+)\}$')


def esc(text):
    """The device list's escaping, byte by byte."""
    named = {0x22: b'\\"', 0x2F: b"\\/", 0x5C: b"\\\\", 0x08: b"\\b", 0x09: b"\\t",
             0x0A: b"\\n", 0x0C: b"\\f", 0x0D: b"\\r"}
    out = bytearray()
    for c in text.encode() if isinstance(text, str) else text:
        if c in named:
            out += named[c]
        elif c < 0x20:
            out += b"\\u%04X" % c
        else:
            out.append(c)
    return bytes(out)


def entry(ip, local_ip, remote_ip, deviceid, devname, qxversion, port):
    fields = [("ip", ip), ("local_ip", local_ip), ("remote_ip", remote_ip), ("deviceid", deviceid),
              ("devname", devname), ("qxversion", qxversion), ("port", str(port))]
    return b"{" + b",".join(b'"%s":"%s"' % (k.encode(), esc(v)) for k, v in fields) + b"}"


def reply(deviceid='"d"', ip='""', devname='""', qxversion='""', port="1", extra=""):
    members = ['"deviceid":' + deviceid, '"ip":' + ip, '"devname":' + devname,
               '"qxversion":' + qxversion, '"port":' + port]
    return ("{" + ",".join(m for m in members) + extra + "}").encode()


TEXT_FIELDS = ["ip", "local_ip", "remote_ip", "deviceid", "devname", "qxversion"]
# getHearMeDevices() written out so that any bytes survive: per device its
# number of keys, then per field its name, Lua type, length and bytes.
DUMP_TABLE = (
    'local t = getHearMeDevices() io.write("devices ", type(t), " ", #t, "\\n") '
    'for _, d in ipairs(t) do local n = 0 for _ in pairs(d) do n = n + 1 end io.write("keys ", n, "\\n") '
    'for _, k in ipairs({%s}) do local v = d[k] io.write(k, " ", type(v), " ", #v, " ", v, "\\n") end '
    'io.write("port ", type(d.port), " ", string.format("%%.17g", d.port), "\\n") '
    'io.write("heard ", type(d.heard), " ", string.format("%%.17g", d.heard), "\\n") end'
    % ",".join('"%s"' % k for k in TEXT_FIELDS))


def parse_table(out):
    """DUMP_TABLE's output: a list of dicts, text fields as bytes, port and heard as numbers."""
    head, _, rest = out.partition(b"\n")
    _, kind, count = head.split(b" ")
    assert kind == b"table", head
    devices = []
    for _ in range(int(count)):
        line, _, rest = rest.partition(b"\n")
        device = {"keys": int(line.split(b" ")[1])}
        for k in TEXT_FIELDS:
            name, kind, size, rest = rest.split(b" ", 3)
            assert (name.decode(), kind) == (k, b"string"), (name, kind)
            device[k], rest = rest[:int(size)], rest[int(size) + 1:]
        for k in ("port", "heard"):
            line, _, rest = rest.partition(b"\n")
            name, kind, value = line.split(b" ")
            assert (name.decode(), kind) == (k, b"number"), line
            device[k] = float(value)
        devices.append(device)
    assert rest == b"", rest
    return devices


class Discovery(TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lan = Lan().up()

    @classmethod
    def tearDownClass(cls):
        cls.lan.down()

    def setUp(self):
        self.p = Peer(P)
        self.q = Peer(Q)
        self.addCleanup(self.p.close)
        self.addCleanup(self.q.close)

    def repl(self, conf=CONF, preexec=None):
        r = Repl(self, conf, preexec=preexec)
        out = r.host.wait_output(b"server 's' starting...\n")
        self.assertTrue(out.startswith(SCAN_LINES), out)
        r.seen = out.index(b"starting...\n") + len(b"starting...\n")
        return r

    def sweep(self, r, port=P):
        """One sweep to `port`: returns {listener ip: port} from its hellos, in order."""
        self.assertEqual(r.cmd("canEveroneHearMe(%d)" % port), b"")
        got = (self.p if port == P else self.q).take(limit=3, quiet=2.0)
        listeners = []
        for _, data, (src_ip, src_port) in sorted(got):
            m = HELLO.match(data)
            self.assertTrue(m, data)
            self.assertEqual(data, b'{"ip":"%s","port":%s}' % (m.group(1), m.group(2)))
            self.assertTrue(50010 <= src_port <= 65009, src_port)
            listeners.append((m.group(1).decode(), int(m.group(2))))
        return listeners

    def devices(self, r):
        out = r.cmd('io.write(getHearMeDevicesJSON(), "\\n")')
        self.assertTrue(out.endswith(b"\n"))
        return out[:-1]

    def test_hellos_name_each_listener_and_a_device_on_the_lan_answers(self):
        device = self.lan.device("--listen", str(P), "--id", "lamp-1", "--name", "Lamp \"A\"",
                                 "--version", "2.0", "--port", "8080")
        self.addCleanup(stop, device)
        r = self.repl()
        self.assertEqual(self.devices(r), b'""')
        listeners = self.sweep(r)
        self.assertEqual([ip for ip, _ in listeners], ADDRESSES)
        for _, port in listeners:
            self.assertTrue(50010 <= port <= 65009, port)
        # The device hears all three hellos over the link and answers the two it
        # can reach; one entry, from whichever listener stored last.
        found = wait_until(lambda: b"lamp-1" in self.devices(r))
        self.assertTrue(found)
        [item] = json.loads(self.devices(r))
        self.assertIn(item.pop("local_ip"), ADDRESSES[1:])
        self.assertEqual(item, {"ip": "10.77.0.2", "remote_ip": "10.77.0.2", "deviceid": "lamp-1",
                                "devname": 'Lamp "A"', "qxversion": "2.0", "port": "8080"})
        heard = device.stdout.read1(65536).decode()
        for ip, port in listeners:
            self.assertIn('{"ip":"%s","port":%d}\n' % (ip, port), heard)

        # Each hello's port is its own listener's: a reply there is stored with
        # that listener's address.
        for i, (ip, port) in enumerate(listeners):
            self.p.send(reply(deviceid='"at%d"' % i, ip='"1.2.3.4"'), (ip, port))
        wait_until(lambda: self.devices(r).count(b'"deviceid":"at') == 3)
        listed = {d["deviceid"]: d for d in json.loads(self.devices(r))}
        for i, (ip, _) in enumerate(listeners):
            self.assertEqual((listed["at%d" % i]["local_ip"], listed["at%d" % i]["ip"]), (ip, "1.2.3.4"))

    def test_replies_by_the_rules_and_the_exact_list(self):
        r = self.repl()
        ip, port = self.sweep(r)[0]
        self.assertEqual(ip, "127.0.0.1")
        big_name = "x" * 1024  # the longest text field a reply may have
        largest_name = "x" * (65507 - len(reply(deviceid='"largest"', devname='""')))
        datagrams = [
            reply(deviceid="12", ip='"1.2.3.4"', devname='"first"', port='"8080"'),
            reply(deviceid='"12"', ip='"5.6.7.8"', devname='"second"', qxversion="true", port="65536"),
            reply(deviceid='"10"', port="0"),
            reply(deviceid='"9"', port='" 42 "'),
            reply(deviceid='"A"', ip="null", devname="{}", qxversion="[1,2]", port="4294967295",
                  extra=',"more":{"x":[1]}') + b"\x00junk\xff",
            reply(deviceid='"a"', devname='"q\\"s/b\\\\t\\t\\u0001 \\u00e9"', qxversion='"\u20ac"'),
            reply(deviceid='"big"', devname='"%s"' % big_name),
            reply(deviceid='"long"', devname='"%s"' % (big_name + "x")),
            reply(deviceid='"long"', qxversion='"%s\\n"' % big_name),
            reply(deviceid='"largest"', devname='"%s"' % largest_name),
            b"[" * 65507,
            reply(deviceid='"deep"', extra=',"more":%s1%s' % ("[" * 31, "]" * 31)),
            reply(deviceid='"deeper"', extra=',"more":%s1%s' % ("[" * 32, "]" * 32)),
            b"",
            b"not json at all",
            b'{"ip":"127.0.0.1","port":50010}',
            reply(deviceid='"bad"').replace(b'"devname"', b'"dev\x00name"'),
        ]
        for bad_port in ["8080.5", "1e3", '""', "true", "null", "-1", "4294967296", '"12a"', "{}"]:
            datagrams.append(reply(deviceid='"bad"', port=bad_port))
        for missing in ["deviceid", "ip", "devname", "qxversion", "port"]:
            datagrams.append(re.sub(rb'"%s":[^,}]*,?' % missing.encode(), b"", reply(deviceid='"bad"')))
        datagrams.append(reply(deviceid='"zz-last"'))
        for data in datagrams:
            self.p.send(data, (ip, port))
            time.sleep(0.002)
        self.assertTrue(wait_until(lambda: b"zz-last" in self.devices(r)))
        here = ("127.0.0.1", "127.0.0.1")
        expected = b"[" + b",".join([
            entry("", *here, "10", "", "", 0),
            entry("5.6.7.8", *here, "12", "second", "true", 65536),
            entry("", *here, "9", "", "", 42),
            entry("null", *here, "A", "", "", 4294967295),
            entry("", *here, "a", 'q"s/b\\t\t\x01 \u00e9', "\u20ac", 1),
            entry("", *here, "big", big_name, "", 1),
            entry("", *here, "deep", "", "", 1),
            entry("", *here, "zz-last", "", "", 1),
        ]) + b"]"
        self.assertEqual(self.devices(r), expected)

    def test_nested_datagrams_under_a_small_stack(self):
        # Threads get the stack limit as their stack size: 1 MiB here, where a
        # reader recursing per level would need several for the datagram below.
        def small_stack():
            resource.setrlimit(resource.RLIMIT_STACK, (1 << 20, 1 << 20))
        r = self.repl(preexec=small_stack)
        ip, port = self.sweep(r)[0]
        for data in [b"[" * 65507, b'{"a":' * 13101, reply(deviceid='"after"')]:
            self.p.send(data, (ip, port))
        self.assertTrue(wait_until(lambda: b"after" in self.devices(r)))
        self.assertIsNone(r.host.proc.poll())

    def test_every_eleventh_sweep_rescans(self):
        r = self.repl()
        first = self.sweep(r)
        for _ in range(9):
            self.assertEqual(self.sweep(r), first)
        # The 11th sweep scans again before its hellos: the address lines print
        # again and every listener has a new port.
        self.assertEqual(r.cmd("canEveroneHearMe(%d)" % P), SCAN_LINES)
        hellos = sorted(self.p.take(limit=3, quiet=2.0))
        second = [(HELLO.match(d).group(1).decode(), int(HELLO.match(d).group(2))) for _, d, _ in hellos]
        self.assertEqual([ip for ip, _ in second], ADDRESSES)
        for (_, old), (_, new) in zip(first, second):
            self.assertNotEqual(old, new)
        # The old ports are closed: a reply there is never stored.
        self.p.send(reply(deviceid='"old"'), first[0])
        self.p.send(reply(deviceid='"new"'), second[0])
        self.assertTrue(wait_until(lambda: b'"new"' in self.devices(r)))
        self.assertNotIn(b'"old"', self.devices(r))
        for _ in range(10):
            self.assertEqual(self.sweep(r), second)
        self.assertEqual(r.cmd("canEveroneHearMe(%d)" % P), SCAN_LINES)

    def test_can_everyone_hear_me_arguments(self):
        r = self.repl()
        edge = Peer(65535)
        self.addCleanup(edge.close)
        for arg in ["65535", "0", "-1", "-65536", "1e10"]:
            self.assertEqual(r.cmd("canEveroneHearMe(%s)" % arg), b"")
        self.assertEqual(self.p.take(quiet=0.3) + self.q.take(quiet=0.01) + edge.take(quiet=0.01), [])

        # A number sweeps that port only, whatever the configuration says.
        self.assertEqual(len(self.sweep(r, Q)), 3)
        self.assertEqual(self.p.take(quiet=0.2), [])

        # Anything else sweeps the configured ports in order, duplicates included.
        for call in ['canEveroneHearMe("%d")' % Q, "canEveroneHearMe()", "canEveroneHearMe({})"]:
            self.assertEqual(r.cmd(call), b"")
            on_p = self.p.take(limit=6, quiet=2.0)
            on_q = self.q.take(limit=3, quiet=2.0)
            self.assertEqual((len(on_p), len(on_q)), (6, 3), call)
            self.assertLess(max(t for t, _, _ in on_p), min(t for t, _, _ in on_q), call)
            self.assertEqual([d for _, d, _ in sorted(on_p)][:3], [d for _, d, _ in sorted(on_p)][3:])

    def test_without_broadcast_ports_no_sweep(self):
        r = self.repl({"servers": {"s": {"port": 1}}})
        note = b"error in 'qxhost.conf' key 'broadcast_ports' : []\n"
        r.seen = r.host.wait_output(note).index(note) + len(note)
        self.assertEqual(r.cmd("canEveroneHearMe()"), b"")
        self.assertEqual(r.cmd('canEveroneHearMe("9999")'), b"")
        self.assertEqual(self.p.take(quiet=0.3) + self.q.take(quiet=0.01), [])

    def test_hello_every_one_arguments(self):
        r = self.repl()
        sent = [
            ('helloEveryOne("127.0.0.1", %d, "a\\0b")' % (65536 + P), b"a\x00b"),
            ('helloEveryOne("10.77.0.1\\0junk", %d, "cut")' % P, b"cut"),
            ('helloEveryOne("::1", %d, "")' % P, b""),
            ('helloEveryOne("192.0.2.55", %d, 42)' % P, b"42"),
            ('helloEveryOne(127, %d, "number as text")' % P, None),
        ]
        for code, payload in sent:
            out = r.cmd(code)
            got = self.p.take(limit=1, quiet=1.0)
            if payload is None:
                self.assertIn(b"is not an IP address", out)
                self.assertEqual(got, [])
                continue
            self.assertEqual(out, b"", code)
            self.assertEqual([d for _, d, _ in got], [payload], code)
            self.assertTrue(50010 <= got[0][2][1] <= 65009)

        refused = [
            ('helloEveryOne("1.2.3", %d, "x")' % P, "helloEveryOne: '1.2.3' is not an IP address"),
            ('helloEveryOne("", %d, "x")' % P, "helloEveryOne: '' is not an IP address"),
            ('helloEveryOne("127.0.0.1", %d)' % P,
             "bad argument #3 to 'helloEveryOne' (string expected, got no value)"),
            ('helloEveryOne("127.0.0.1", "x", "m")', "bad argument #2 to 'helloEveryOne' (number expected, got string)"),
            ('helloEveryOne({}, "x")', "bad argument #1 to 'helloEveryOne' (string expected, got table)"),
        ]
        for code, message in refused:
            out = r.cmd(code)
            self.assertEqual(out, b'error: [string "%s"]:1: %s\n' % (code.encode(), message.encode()))
        self.assertEqual(self.p.take(quiet=0.3), [])
        # The script goes on as before.
        self.assertEqual(self.devices(r), b'""')


    # Devices that come and go: the time last heard, the device table, expiry.

    def table(self, r):
        return parse_table(r.cmd(DUMP_TABLE))

    def test_the_table_holds_what_the_list_holds(self):
        r = self.repl()
        self.assertEqual(self.table(r), [])
        ip, port = self.sweep(r)[0]
        datagrams = [
            reply(deviceid='"b"', ip='"1.2.3.4"', devname='"Lamp \\"A\\" \\u0001\\n/\\\\"', qxversion='"\u20ac\u00e9"',
                  port="4294967295"),
            reply(deviceid='"a"', port='" 0 "'),
            reply(deviceid='"c\\u0000d"', devname='"%s"' % ("x" * 1024), port="8080"),
        ]
        for data in datagrams:
            self.p.send(data, (ip, port))
        self.assertTrue(wait_until(lambda: self.devices(r).count(b'"deviceid"') == 3))
        listed = json.loads(self.devices(r))
        table = self.table(r)
        self.assertEqual([d["deviceid"] for d in table], [b"a", b"b", b"c\x00d"])  # the list's order
        for item, device in zip(listed, table):
            self.assertEqual(device.pop("keys"), 8)
            heard = device.pop("heard")
            self.assertTrue(0 <= heard < 10, heard)
            self.assertEqual(heard, round(heard, 3))  # milliseconds
            port_value = device.pop("port")
            self.assertEqual(port_value, int(item.pop("port")))
            self.assertEqual({k: v.decode() for k, v in device.items()}, item)

    def test_heard_grows_while_silent_and_resets_on_a_reply(self):
        r = self.repl()
        ip, port = self.sweep(r)[0]
        self.p.send(reply(deviceid='"h"'), (ip, port))
        self.assertTrue(wait_until(lambda: self.table(r)))
        first = self.table(r)[0]["heard"]
        time.sleep(0.5)
        later = self.table(r)[0]["heard"]
        self.assertGreaterEqual(later - first, 0.45)
        self.p.send(reply(deviceid='"h"', devname='"again"'), (ip, port))
        self.assertTrue(wait_until(lambda: b"again" in self.devices(r)))
        self.assertLess(self.table(r)[0]["heard"], later - 0.3)

    def test_a_device_silent_past_device_ttl_is_gone_until_it_answers(self):
        r = self.repl(dict(CONF, device_ttl=1))
        ip, port = self.sweep(r)[0]
        self.p.send(reply(deviceid='"quiet"'), (ip, port))
        self.assertTrue(wait_until(lambda: b"quiet" in self.devices(r)))
        # One device keeps answering; the other falls silent.
        start = time.monotonic()
        while time.monotonic() - start < 1.6:
            self.p.send(reply(deviceid='"chatty"'), (ip, port))
            time.sleep(0.2)
        self.assertTrue(wait_until(lambda: b"chatty" in self.devices(r)))
        self.assertEqual([d["deviceid"] for d in self.table(r)], [b"chatty"])
        self.assertEqual(json.loads(self.devices(r))[0]["deviceid"], "chatty")
        self.p.send(reply(deviceid='"quiet"', devname='"back"'), (ip, port))
        self.assertTrue(wait_until(lambda: b"back" in self.devices(r)))
        # Once nothing answers, the list is empty again.
        self.assertTrue(wait_until(lambda: self.devices(r) == b'""', 3))
        self.assertEqual(self.table(r), [])

    def test_without_device_ttl_a_silent_device_stays(self):
        r = self.repl()
        ip, port = self.sweep(r)[0]
        self.p.send(reply(deviceid='"kept"'), (ip, port))
        self.assertTrue(wait_until(lambda: b"kept" in self.devices(r)))
        time.sleep(1.5)
        self.assertIn(b"kept", self.devices(r))
        self.assertGreater(self.table(r)[0]["heard"], 1.4)

    def test_a_bad_device_ttl_is_reported_and_nothing_expires(self):
        r = self.repl(dict(CONF, device_ttl=0))
        note = b"error in 'qxhost.conf' key 'device_ttl' : 0\n"
        r.seen = r.host.wait_output(note).index(note) + len(note)
        ip, port = self.sweep(r)[0]
        self.p.send(reply(deviceid='"kept"'), (ip, port))
        self.assertTrue(wait_until(lambda: b"kept" in self.devices(r)))
        time.sleep(1.2)
        self.assertIn(b"kept", self.devices(r))


if __name__ == "__main__":
    unittest.main()
