"""Exact bytes on the wire: what a request delivers to the script, and what
the script's answer looks like, over raw TCP against the real binary."""
import email.utils
import re
import socket
import time
import unittest

from harness import DATE_LINE, TestCase, exchange, read_until_close, recv_answer, recv_exactly, undated, wait_listening
from http_scripts import CONF, PORT, ROUTES, UPGRADE, RoutesServer, chunked, plain, ws_frame
OK = b"200 OK"


def lingering(port):
    """Server sockets on port that sent their FIN and are still held open: FIN_WAIT1 or
    FIN_WAIT2 with an owner (a closed one has none)."""
    with open("/proc/net/tcp") as f:
        rows = [line.split() for line in f.readlines()[1:]]
    return sum(r[1].endswith(":%04X" % port) and r[3] in ("04", "05") and r[9] != "0" for r in rows)


def get(target, version=b"1.1", method=b"GET", headers=b""):
    host = b"Host: x\r\n" if version == b"1.1" else b""  # last, so that it is past the 30 headers delivered
    return method + b" " + target + b" HTTP/" + version + b"\r\n" + headers + host + b"\r\n"


def echoed(method, uri, query, content=b"", ws=b"false"):
    return b"|".join([method, uri, query, ws, str(len(content)).encode(), content])


class Wire(RoutesServer):
    # (label, bytes sent, exact bytes expected back before the close)
    ANSWERS = [
        ("nothing returned is nil", get(b"/nil"), chunked(b"nil")),
        ("a number", get(b"/42"), chunked(b"42")),
        ("zero bytes count", get(b"/zero"), chunked(b"a\0b")),
        ("empty body has only the last chunk", get(b"/empty"), chunked()),
        ("a boolean", get(b"/true"), chunked(b"true")),
        ("__tostring result", get(b"/tostring"), chunked(b"T!")),
        ("set_status 404", get(b"/404"), chunked(b"x", b"404 Not Found")),
        ("418 has the default reason", get(b"/418"), chunked(status=b"418 Server Error")),
        ("500 too", get(b"/500"), chunked(status=b"500 Server Error")),
        ("header first keeps 200; status reads 0 then 200", get(b"/header-then-status"),
         chunked(b"0 200 200", headers=b"Content-Type: text/plain\r\n")),
        ("status assignment, other keys ignored", get(b"/assign"), chunked(b"nil 201 nil nil", b"201 Created")),
        ("uri decoded and tidied, query raw", get(b"/a%20b//c/../d?x=1+2"),
         chunked(echoed(b"GET", b"/a b/c/d", b"x=1+2"))),
        ("no question mark: nil query", get(b"/p"), chunked(echoed(b"GET", b"/p", b"nil"))),
        ("trailing question mark: empty query", get(b"/p?"), chunked(echoed(b"GET", b"/p", b""))),
        ("HTTP/1.0: an HTTP/1.1 status line, the body unframed", get(b"/v", b"1.0"),
         plain(echoed(b"GET", b"/v", b"nil"))),
        ("HEAD: the handler runs, no body bytes", get(b"/h", method=b"HEAD"), plain()),
        ("HEAD keeps the status and headers", get(b"/404", method=b"HEAD"), plain(status=b"404 Not Found")),
        ("HEAD over HTTP/1.0", get(b"/h", b"1.0", method=b"HEAD"), plain()),
        ("204: no body bytes", get(b"/204"), plain(status=b"204 No Content")),
        ("304 keeps its headers", get(b"/304"), plain(status=b"304 Not Modified", headers=b"ETag: e\r\n")),
        ("a 1xx is no final status: 500, no body", get(b"/101"), chunked(status=b"500 Server Error")),
        ("304 over HTTP/1.0", get(b"/304", b"1.0"), plain(status=b"304 Not Modified", headers=b"ETag: e\r\n")),
        ("status outside 100-999 raises the argument error and sends nothing", get(b"/status-range"),
         chunked(b"bad argument #2 to '?' (status must be 100 to 999)|"
                 b"bad argument #3 to '?' (status must be 100 to 999)|"
                 b"bad argument #2 to '?' (status must be 100 to 999)", b"599 Server Error")),
        ("a poll through the request object does nothing", get(b"/request-poll"), chunked(b"request poll did nothing")),
        ("every accepted method", get(b"/m", method=b"PROPFIND"), chunked(echoed(b"PROPFIND", b"/m", b"nil"))),
        ("any token is a method, as sent", get(b"/m", method=b"PATCH"), chunked(echoed(b"PATCH", b"/m", b"nil"))),
        ("methods keep their case", get(b"/m", method=b"get"), chunked(echoed(b"get", b"/m", b"nil"))),
        ("star target", get(b"*", method=b"OPTIONS"), chunked(echoed(b"OPTIONS", b"*", b"nil"))),
        ("body with zero bytes", b"POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\na\0\r\n",
         chunked(echoed(b"POST", b"/b", b"nil", b"a\0\r\n"))),
        ("a chunked body: extensions ignored, trailers dropped",
         get(b"/c", method=b"POST", headers=b"Transfer-Encoding: Chunked\r\n") +
         b"5;x=y\r\nhello\r\n6\r\n world\r\n0\r\nT: 1\r\n\r\n",
         chunked(echoed(b"POST", b"/c", b"nil", b"hello world"))),
        ("a chunked body after 100-continue",
         get(b"/c", method=b"POST", headers=b"Expect: 100-continue\r\nTransfer-Encoding: chunked\r\n") +
         b"3\r\nabc\r\n0\r\n\r\n",
         b"HTTP/1.1 100 Continue\r\n\r\n" + chunked(echoed(b"POST", b"/c", b"nil", b"abc"))),
        ("leading empty lines skipped, CR LF or LF", b"\r\n\n\r\n" + get(b"/lead"), chunked(echoed(b"GET", b"/lead", b"nil"))),
        ("duplicate headers: the later wins; 31st dropped",
         get(b"/headers", headers=b"Dup: 1\r\nDup: 2\r\n" + b"".join(b"H%02d: v\r\n" % i for i in range(3, 32))),
         chunked(b"Dup=2;" + b";".join(b"H%02d=v" % i for i in range(3, 31)))),
        # The value starts after the first colon and the blanks after it: the
        # colons after it are the value's own (they were once skipped too).
        ("header names keep their case", get(b"/headers", headers=b"x-Mixed-CASE:: ::value \r\n"),
         chunked(b"Host=x;x-Mixed-CASE=: ::value ")),
        ("tabs are blanks before a value; trailing ones stay but for framing headers",
         b"GET /headers HTTP/1.1\r\nA:\tb\r\nC: \t d\t\r\nHost:\tx:80\t\r\n\r\n", chunked(b"A=b;C=d\t;Host=x:80")),
        ("a tab before chunked", get(b"/c", method=b"POST", headers=b"Transfer-Encoding:\tchunked\r\n") +
         b"3\r\nabc\r\n0\r\n\r\n", chunked(echoed(b"POST", b"/c", b"nil", b"abc"))),
        ("tabs around a length", get(b"/b", method=b"POST", headers=b"Content-Length:\t3\t\r\n") + b"abc",
         chunked(echoed(b"POST", b"/b", b"nil", b"abc"))),
        # Absolute form: the path and query are the target, the authority the host.
        ("absolute form", get(b"http://a.example:81/a%20b//c?q=1"), chunked(echoed(b"GET", b"/a b/c", b"q=1"))),
        ("absolute form: Host reads the authority", get(b"HTTP://a.example:81/headers"),
         chunked(b"Host=a.example:81")),
        ("absolute form, https, no path", get(b"https://a"), chunked(echoed(b"GET", b"/", b"nil"))),
        ("absolute form, a query and no path", get(b"http://a?x"), chunked(echoed(b"GET", b"/", b"x"))),
        ("pipelined requests: only the first is answered", get(b"/one") + get(b"/two"),
         chunked(echoed(b"GET", b"/one", b"nil"))),
    ]

    def test_answers(self):
        for label, sent, expected in self.ANSWERS:
            with self.subTest(label):
                self.assertAnswer(exchange(PORT, sent), expected)

    def test_the_date_is_that_of_the_answers_second(self):
        # Every answer's Date is checked where its bytes are compared (harness.undated); here,
        # that it follows the clock: answers of each kind, a second apart, each dated within
        # its own second.
        kinds = [get(b"/42"), get(b"/v", b"1.0"), get(b"/h", method=b"HEAD"), get(b"/304"),
                 get(b"refused-target"), get(b"/x", b"2.0"), get(b"/big", method=b"POST",
                                                                 headers=b"Content-Length: 67108865\r\n")]
        seen = set()
        for _ in range(2):
            for sent in kinds:
                before = time.time()
                got = exchange(PORT, sent)
                after = time.time()
                dates = DATE_LINE.findall(got)
                self.assertEqual(len(dates), 1, got)
                when = email.utils.parsedate_to_datetime(dates[0].decode()).timestamp()
                self.assertTrue(int(before) - 1 <= when <= after, (before, dates[0], after))
                seen.add(when)
            time.sleep(1.1)
        self.assertGreaterEqual(len(seen), 2)

    def test_body_split_across_sends_waits_for_every_byte(self):
        got = exchange(PORT, [b"POST /split HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n", b"he", b"llo"], pause=0.2)
        self.assertAnswer(got, chunked(echoed(b"POST", b"/split", b"nil", b"hello")))

    def test_head_split_at_every_byte_boundary(self):
        request = get(b"/bytes?q", headers=b"A: b\r\n")
        got = exchange(PORT, [bytes([b]) for b in request], pause=0.002)
        self.assertAnswer(got, chunked(echoed(b"GET", b"/bytes", b"q")))

    def test_addresses(self):
        got = undated(exchange(PORT, get(b"/addresses")))
        body = got.split(b"\r\n")[5]
        ip, kind, local_ip, local_port = body.split(b" ")
        self.assertEqual((ip, kind, local_ip, local_port), (b"127.0.0.1", b"number", b"127.0.0.1", b"8080"))

    # Each is refused with a short answer and a close; the handler never runs.
    REFUSED = [
        ("method not a token", get(b"/refused-method", method=b"GE(T")),
        ("HTTP/1.1 without Host", b"GET /refused-nohost HTTP/1.1\r\n\r\n"),
        ("two Hosts", get(b"/refused-hosts", headers=b"Host: y\r\n")),
        ("bare CR in a value", get(b"/refused-cr", headers=b"A: b\rc\r\n")),
        ("length after two colons", get(b"/refused-colons", method=b"POST", headers=b"Content-Length::5\r\n") + b"hello"),
        ("length and transfer encoding", get(b"/refused-te-cl", method=b"POST",
                                             headers=b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n") + b"hello"),
        ("transfer coding other than chunked", get(b"/refused-gzip", method=b"POST", headers=b"Transfer-Encoding: gzip\r\n")),
        ("version 2.0", get(b"/refused-version", b"2.0")),
        ("version 0.9", b"GET /refused-09\r\n\r\n"),
        ("target without slash", get(b"refused-target")),
        ("control byte in the head", get(b"/refused-control", headers=b"A: \x01\r\n")),
        ("DEL in the head", get(b"/refused-del\x7f")),
        ("length not decimal", get(b"/refused-len", method=b"POST", headers=b"Content-Length: 0x5\r\n") + b"hello"),
        ("length negative", get(b"/refused-neg", method=b"POST", headers=b"Content-Length: -1\r\n")),
        ("length over 2^32", get(b"/refused-big", method=b"POST", headers=b"Content-Length: 4294967301\r\n") + b"hello"),
        ("lengths disagree", get(b"/refused-two", method=b"POST",
                                 headers=b"Content-Length: 5\r\nContent-Length: 6\r\n") + b"hello!"),
        ("body over 64 MiB declared", get(b"/refused-cap", method=b"POST", headers=b"Content-Length: 67108865\r\n")),
        ("head over 16384 bytes", get(b"/refused-long", headers=b"A: " + b"a" * 17000 + b"\r\n")),
        ("head never ends", b"GET /refused-endless HTTP/1.1\r\nHost: x\r\nA: " + b"a" * 40000),
        ("blank after the length's name", get(b"/refused-lenblank", method=b"POST", headers=b"Content-Length 5\r\n") + b"hello"),
        ("blank before the length's colon", get(b"/refused-lencolon", method=b"POST",
                                               headers=b"Content-Length : 3\r\n") + b"abc"),
        ("blank after transfer-encoding's name", get(b"/refused-teblank", method=b"POST",
                                                     headers=b"Transfer-Encoding chunked\r\n") + b"0\r\n\r\n"),
        ("folded header line", get(b"/refused-fold", headers=b"A: b\r\n c\r\n")),
        ("chunk size not hex", get(b"/refused-chunk", method=b"POST", headers=b"Transfer-Encoding: chunked\r\n") +
         b"5g\r\nhello\r\n0\r\n\r\n"),
        ("chunk size overflows", get(b"/refused-ovf", method=b"POST", headers=b"Transfer-Encoding: chunked\r\n") +
         b"1" * 17 + b"\r\n"),
        ("absolute form of another scheme", get(b"ftp://a/refused-ftp")),
        ("absolute form with userinfo", get(b"http://u@a/refused-userinfo")),
        ("absolute form without a host", get(b"http:///refused-nohost")),
        ("Host with userinfo", b"GET /refused-hostuser HTTP/1.1\r\nHost: u@x\r\n\r\n"),
        ("Host that is not host[:port]", b"GET /refused-hostpath HTTP/1.1\r\nHost: x/y\r\n\r\n"),
        ("two Hosts in HTTP/1.0", get(b"/refused-hosts10", b"1.0", headers=b"Host: a\r\nHost: a\r\n")),
        # Every header line is name ":" value. A line without a colon was once
        # kept as a header ("Name value" read as Name: value).
        ("header line without a colon", get(b"/refused-nocolon", headers=b"NoColon\r\n")),
        ("name and value without a colon", get(b"/refused-nocolon-value", headers=b"X-Length 5\r\n")),
        ("blank before a colon", get(b"/refused-blankcolon", headers=b"X : y\r\n")),
        ("blanks before the request line", b"  " + get(b"/refused-lead")),
        ("a blank after an empty line", b"\r\n " + get(b"/refused-lead-line")),
        ("a bare CR before the request line", b"\r" + get(b"/refused-lead-cr")),
        ("tab in the target", get(b"/refused-tab\tx")),
        ("LF alone after a chunk size", get(b"/refused-lf-size", method=b"POST", headers=b"Transfer-Encoding: chunked\r\n") +
         b"5\nhello\r\n0\r\n\r\n"),
        ("LF alone after chunk data", get(b"/refused-lf-data", method=b"POST", headers=b"Transfer-Encoding: chunked\r\n") +
         b"5\r\nhello\n0\r\n\r\n"),
        ("LF alone after a trailer", get(b"/refused-lf-trailer", method=b"POST", headers=b"Transfer-Encoding: chunked\r\n") +
         b"0\r\nT: 1\n\r\n"),
        ("LF alone as the last line", get(b"/refused-lf-last", method=b"POST", headers=b"Transfer-Encoding: chunked\r\n") +
         b"0\r\n\n"),
    ]

    # The status of each refusal; 400 for those not named.
    REFUSAL_STATUS = {"transfer coding other than chunked": b"501 Not Implemented",
                      "version 2.0": b"505 HTTP Version Not Supported",
                      "length over 2^32": b"413 Request Entity Too Large",
                      "body over 64 MiB declared": b"413 Request Entity Too Large",
                      "head over 16384 bytes": b"431 Request Header Fields Too Large",
                      "head never ends": b"431 Request Header Fields Too Large"}

    def test_refused_requests_get_their_status_and_the_next_is_served(self):
        for label, sent in self.REFUSED:
            with self.subTest(label):
                status = self.REFUSAL_STATUS.get(label, b"400 Bad Request")
                self.assertAnswer(exchange(PORT, sent),
                                 b"HTTP/1.1 " + status + b"\r\nConnection: close\r\nContent-Length: 0\r\n\r\n")
                self.assertAnswer(exchange(PORT, get(b"/after")), chunked(echoed(b"GET", b"/after", b"nil")))
        self.assertNotIn(b"refused", self.qx.output)

    def test_a_refusal_reads_while_the_client_sends_and_ends_at_its_silence(self):
        refused = b"HTTP/1.1 413 Request Entity Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"
        head = b"POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 999999999\r\n\r\n"
        crowd = []
        for _ in range(130):  # two past the server's cap on lingering refusals
            s = socket.create_connection(("127.0.0.1", PORT), timeout=5)
            self.addCleanup(s.close)
            s.sendall(head)
            self.assertEqual(recv_answer(s, refused), refused)
            crowd.append(s)
        # Each has the server's FIN after its answer; the two lingering longest made room, and
        # bytes sent to them now are answered with a reset, which fails the next send. The
        # others read and drop them.
        # The count is read from the kernel, which may lag the server by a moment.
        deadline = time.monotonic() + 2
        while lingering(PORT) != 128 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(lingering(PORT), 128)
        for s in crowd[:3]:
            s.sendall(b"late")
        time.sleep(0.1)
        for s in crowd[:2]:
            self.assertRaises((BrokenPipeError, ConnectionResetError), s.sendall, b"later")
        crowd[2].sendall(b"later")
        # One goes on sending, far past the close's short bound (64 KiB, 2 s): nothing resets it.
        sender = crowd[-1]
        for _ in range(10):
            sender.sendall(b"z" * 262144)
            time.sleep(0.25)
        quiet = time.monotonic()
        # The others, silent since their answer, are gone; the sender goes 5 s into its silence.
        while lingering(PORT) and time.monotonic() - quiet < 10:
            time.sleep(0.05)
        waited = time.monotonic() - quiet
        self.assertGreater(waited, 4.5)
        self.assertLess(waited, 6.5)

    def test_body_of_exactly_the_cap_is_accepted(self):
        size = 64 * 1024 * 1024
        head = b"POST /cap HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % size
        got = exchange(PORT, [head] + [b"z" * (1 << 20)] * 64, timeout=30)
        start = undated(got[:300])
        self.assertTrue(start.startswith(b"HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"),
                        start[:80])
        self.assertIn(b"|%d|zzzz" % size, start[:200])


class HandlerFailures(TestCase):
    def test_errors_are_printed_and_answered_500_with_an_empty_body(self):
        failed = b"500 Server Error"
        with self.host(CONF, script=ROUTES) as qx:
            wait_listening(PORT)
            cases = [
                (b"/error", b"handler failed\n", chunked(status=failed, headers=b"A: 1\r\n")),
                (b"/error-table", b"(error object is a table value)\n", chunked(status=failed)),
                (b"/error-number", b"12\n", chunked(status=failed)),
                (b"/tostring-raises", b"tostring failed\n", chunked(status=failed, headers=b"A: 1\r\n")),
                (b"/tostring-table", b"'__tostring' must return a string\n", chunked(status=failed)),
                (b"/self-poll", b"poll: the server is handling a request; poll it after its handler returns\n",
                 chunked(status=failed)),
                (b"/error-404", b"not found\n", chunked(status=b"404 Not Found", headers=b"A: 1\r\n")),
                (b"/error-302", b"moved\n", chunked(status=failed)),
            ]
            for target, printed, answer in cases:
                with self.subTest(target):
                    self.assertAnswer(exchange(PORT, get(target)), answer)
                    qx.wait_output(printed)
                    # The script's error text may start with its position.
                    self.assertRegex(qx.output, b"\nserver 'w': GET " + re.escape(target) + b": [^\n]*" +
                                     re.escape(printed))
                    self.assertAnswer(exchange(PORT, get(b"/empty")), chunked())

    # A report line carries the server's name, the request and the error,
    # each of which may hold bytes from the configuration or a client.
    REPORT_SCRIPT = r'''
local core = require "qxhost.core.core"
return function(name, port)
  local http = core.create("127.0.0.1:" .. port, function(r) error("failed on " .. r.uri, 0) end)
  local ws = core.create("127.0.0.1:" .. (port + 1), function(r) error("message " .. r.content, 0) end,
                         {websocket = true})
  while true do http:poll() ws:poll() end
end'''

    def test_reports_name_the_server_and_cannot_be_forged(self):
        conf = {"servers": {"web\n1": {"port": PORT}}, "broadcast_ports": []}
        with self.host(conf, script=self.REPORT_SCRIPT) as qx:
            wait_listening(PORT)
            wait_listening(PORT + 1)
            start = len(qx.output)
            got = exchange(PORT, get(b"/a%0d%0aserver%20'x':%20forged%00%09\xc3\xa9", method=b"POST"))
            self.assertTrue(got.startswith(b"HTTP/1.1 500 Server Error\r\n"), got)
            with socket.create_connection(("127.0.0.1", PORT + 1), timeout=5) as s:
                s.sendall(UPGRADE.replace(b"/ws?room=1", b"/chat%0a") + ws_frame(b"hi\r\nthere", True))
                self.assertTrue(recv_exactly(s, 12).startswith(b"HTTP/1.1 101"))
                expected_ws = b"message on /chat\\x0A: message hi\\x0D\\x0Athere\n"
                qx.wait_output(expected_ws)
            forged = "a\\x0D\\x0Aserver 'x': forged\\x00\\x09\u00e9".encode()
            expected = (b"server 'web\\x0A1': POST /" + forged + b": failed on /" + forged + b"\n"
                        b"server 'web\\x0A1': " + expected_ws)
            qx.wait_output(expected)
            self.assertEqual(qx.output[start:], expected)

    def test_response_splitting_through_a_header_is_refused(self):
        with self.host(CONF, script=ROUTES) as qx:
            wait_listening(PORT)
            attack = b"/reflect/a%0d%0aSet-Cookie:%20admin=1%0d%0a%0d%0a<script>x</script>"
            got = exchange(PORT, get(attack))
            self.assertAnswer(got, chunked(status=b"500 Server Error", headers=b"X-Ok: 1\r\n"))
            qx.wait_output(b"header: invalid header value\n")
            # The report quotes the decoded uri on its own line, escaped.
            self.assertIn(b"\nserver 'w': GET /reflect/a\\x0D\\x0ASet-Cookie: admin=1\\x0D\\x0A\\x0D\\x0A"
                          b"<script>x</script>: ", qx.output)
            self.assertNotIn(b"\nSet-Cookie", qx.output)
            self.assertAnswer(exchange(PORT, get(b"/reflect")),
                             chunked(b"reflected", headers=b"X-Ok: 1\r\nX-Path: /reflect\r\n"))

    def test_invalid_header_names_and_values_raise_and_send_nothing(self):
        with self.host(CONF, script=ROUTES) as qx:
            wait_listening(PORT)
            for case, message in [(b"empty-name", b"name"), (b"blank-name", b"name"), (b"colon-name", b"name"),
                                  (b"nul-name", b"name"), (b"cr-value", b"value"), (b"lf-value", b"value"),
                                  (b"nul-value", b"value"), (b"valid", None)]:
                with self.subTest(case):
                    got = exchange(PORT, get(b"/bad-header?" + case))
                    if message is None:
                        self.assertAnswer(got, chunked(b"nil", headers=b"X-Good: v\r\nX-After: 1\r\n"))
                        continue
                    head, _, body = undated(got).partition(b"\r\n\r\n")
                    self.assertEqual(head, b"HTTP/1.1 200 OK\r\nX-After: 1\r\nConnection: close\r\n"
                                           b"Transfer-Encoding: chunked")
                    text = b"header: invalid header " + message
                    self.assertEqual(body, b"%X\r\n%s\r\n0\r\n\r\n" % (len(text), text))

    # A status no final response carries (RFC 9110 section 15) is accepted by
    # set_status and sent as 500, and the report names it: a 1xx would be a
    # head with no framing that clients wait behind for ever.
    STATUS_SCRIPT = r'''
local core = require "qxhost.core.core"
return function(name, port)
  local function handler(r)
    r:set_status(tonumber(r.query_string))
    r:header("A", "1")
    if r.uri == "/raise" then error("raised", 0) end
    return "body"
  end
  local close = core.create(port, handler)
  local kept = core.create(tostring(port + 1), handler, {keep_alive = true})
  while true do close:poll() kept:poll() end
end'''

    def test_statuses_that_are_not_final_are_sent_as_500_and_reported(self):
        def report(code):
            return b"handler: status %d is not a final status; sent 500\n" % code
        raised = b"server 'w': GET /raise: raised\n"
        # (target, status line sent, body sent, lines printed)
        cases = [(b"/set?%d" % code, b"500 Server Error", b"", report(code)) for code in (100, 101, 199, 600, 999)]
        cases += [(b"/set?200", b"200 OK", b"body", b""), (b"/set?404", b"404 Not Found", b"body", b""),
                  (b"/set?599", b"599 Server Error", b"body", b""),
                  (b"/raise?700", b"500 Server Error", b"", raised + report(700)),
                  (b"/raise?101", b"500 Server Error", b"", raised + report(101)),
                  (b"/raise?503", b"503 Service Unavailable", b"", raised)]
        with self.host(CONF, script=self.STATUS_SCRIPT) as qx:
            wait_listening(PORT)
            wait_listening(PORT + 1)
            kept = socket.create_connection(("127.0.0.1", PORT + 1), timeout=5)
            self.addCleanup(kept.close)
            printed = qx.output
            for target, status, body, lines in cases:
                with self.subTest(target):
                    self.assertAnswer(exchange(PORT, get(target)), chunked(body, status=status, headers=b"A: 1\r\n"))
                    # The kept connection gets a whole answer, and then the next one.
                    want = b"HTTP/1.1 %s\r\nA: 1\r\nKeep-Alive: timeout=30\r\nContent-Length: %d\r\n\r\n%s" % (
                        status, len(body), body)
                    kept.sendall(get(target))
                    self.assertEqual(recv_answer(kept, want), want)
                    printed += lines * 2
                    qx.wait_output(printed)
            self.assertEqual(qx.output, printed)

    def test_request_object_outside_its_handler_does_nothing(self):
        with self.host(CONF, script=ROUTES) as qx:
            wait_listening(PORT)
            self.assertAnswer(exchange(PORT, get(b"/keep")), chunked(b"kept"))
            out = qx.wait_output(b"stale ")
            self.assertIn(b"before nil nil\n", out)
            out = qx.wait_output(b"stale nil nil nil\n")
            # The stale calls changed nothing for the next request.
            self.assertAnswer(exchange(PORT, get(b"/empty")), chunked())


if __name__ == "__main__":
    unittest.main()
