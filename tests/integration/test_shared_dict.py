"""core.shared(name): the process-wide dictionaries of qxhost.conf's "shared",
through the real binary: every operation and its errors from Lua, one count
kept by four server threads, and what a reload does to the dictionaries."""
import json
import os
import signal
import unittest

from harness import TestCase, strip_scan_lines

SANITIZED = os.environ.get("QX_SANITIZED") == "1"

# Prints one line per case: its label, a tab, and what the case's function
# gave (each result shown by type, strings quoted) or "error: <message>".
# Errors raised from the dictionary's functions carry the caller's position.
CASES_SCRIPT = r'''
local core = require "qxhost.core.core"
local function show(ok, ...)
  -- The position in front is where the case stands in the generated file.
  if not ok then return "error: " .. tostring((...)):gsub("^%%./qxhost/core%%.lua:%%d+: ", "") end
  local out = {}
  for i = 1, select("#", ...) do
    local v = select(i, ...)
    out[#out + 1] = type(v) == "string" and string.format("%%q", v) or tostring(v)
  end
  return table.concat(out, " ")
end
return function()
  local d, small = core.shared("d"), core.shared("small")
  d:set("s", "text"); d:set("n", 5); d:set("b", true)
  for i = 1, 3 do small:set("k" .. i, ("v"):rep(100)) end
  local cases = {
%s
  }
  for _, c in ipairs(cases) do io.write(c[1], "\t", show(pcall(c[2], d, small)), "\n") end
end
'''

OVERHEAD = 192  # what an entry costs beyond its key and value bytes
SMALL = 3 * (2 + 100 + OVERHEAD)  # room for exactly three entries of "k<i>" and 100 bytes

# (label, the body of function(d, small), what it gives)
CASES = [
    ("get string", 'return d:get("s")', '"text"'),
    ("get number", 'return d:get("n")', "5"),
    ("get boolean", 'return d:get("b")', "true"),
    ("get missing", 'return d:get("x")', "nil"),
    ("set string", 'local ok, evicted = d:set("a", "v") return ok, evicted, d:get("a")', 'true 0 "v"'),
    ("set bytes", r'd:set("z", "a\0b\255") return #d:get("z"), d:get("z") == "a\0b\255"', "4 true"),
    ("set number exact", 'd:set("big", 2^53) return d:get("big") == 2^53', "true"),
    ("set fraction", 'd:set("f", 0.1) return d:get("f") == 0.1', "true"),
    ("set false", 'd:set("f", false) return d:get("f")', "false"),
    ("set changes type", 'd:set("c", 1) d:set("c", "one") return d:get("c")', '"one"'),
    ("set nil", 'return d:set("x", nil)',
     "error: bad argument #2 to 'set' (string, number or boolean expected, got nil)"),
    ("set table", 'return d:set("x", {})',
     "error: bad argument #2 to 'set' (string, number or boolean expected, got table)"),
    ("number key is its text", 'd:set(1, "one") return d:get("1")', '"one"'),
    ("boolean key", 'return d:get(true)', "error: bad argument #1 to 'get' (string expected, got boolean)"),
    ("empty key", 'return d:get("")', "error: bad argument #1 to 'get' (empty key)"),
    ("longest key", 'return d:set(("k"):rep(65535), 1)', "true 0"),
    ("key too long", 'return d:get(("k"):rep(65536))', "error: bad argument #1 to 'get' (key longer than 65535 bytes)"),
    ("negative ttl", 'return d:set("x", 1, -1)', "error: bad argument #3 to 'set' (ttl must be 0 to 1e9 seconds)"),
    ("ttl too long", 'return d:add("x", 1, 1e10)', "error: bad argument #3 to 'add' (ttl must be 0 to 1e9 seconds)"),
    ("ttl not a number", 'return d:set("x", 1, "soon")', "error: bad argument #3 to 'set' (number expected, got string)"),
    ("ttl fractional", 'd:set("t", 1, 30.5) local t = d:ttl("t") return t > 30 and t <= 30.5', "true"),
    ("ttl zero never expires", 'd:set("t0", 1, 0) return d:ttl("t0")', "0"),
    ("ttl of none", 'return d:ttl("n")', "0"),
    ("ttl missing", 'return d:ttl("x")', 'nil "not found"'),
    ("add absent", 'local ok, evicted = d:add("new", "v", 60) return ok, evicted, d:get("new")', 'true 0 "v"'),
    ("add present", 'local ok, err = d:add("n", 6) return ok, err, d:get("n")', 'false "exists" 5'),
    ("incr number", 'return d:incr("n", 2)', "7 0"),
    ("incr fraction", 'd:set("i", 1) return d:incr("i", -0.25)', "0.75 0"),
    ("incr string", 'return d:incr("s", 1)', 'nil "not a number"'),
    ("incr boolean", 'return d:incr("b", 1, 0)', 'nil "not a number"'),
    ("incr missing", 'return d:incr("nothing", 1)', 'nil "not found"'),
    ("incr missing with init", 'local v, evicted = d:incr("counter", 1, 10) return v, evicted, d:ttl("counter")',
     "11 0 0"),
    ("incr step not a number", 'return d:incr("n", {})', "error: bad argument #2 to 'incr' (number expected, got table)"),
    ("delete present", 'return d:delete("s"), d:get("s")', "true nil"),
    ("delete missing", 'return d:delete("s")', "false"),
    ("keys limit", 'd:set("k1", 1) d:set("k2", 2) return table.concat(d:keys(2), ",")', '"k2,k1"'),
    ("keys negative", 'return d:keys(-1)', "error: bad argument #1 to 'keys' (limit must not be negative)"),
    ("keys default 1024, 0 all", 'for i = 1, 1100 do d:set("many" .. i, i) end return #d:keys(), #d:keys(0) >= 1100',
     "1024 true"),
    ("capacity and free", 'return small:capacity(), small:free()', "%d 0" % SMALL),
    ("safe_set refuses", 'local ok, err = small:safe_set("k4", ("v"):rep(100)) return ok, err, #small:keys()',
     'false "no memory" 3'),
    ("set evicts the least recently used",
     'small:get("k1") local ok, evicted = small:set("k4", ("v"):rep(100)) return ok, evicted, small:get("k2"), #small:keys()',
     "true 1 nil 3"),
    ("set too large", 'local ok, err = small:set("x", ("v"):rep(%d)) return ok, err, #small:keys()' % SMALL,
     'false "too large" 3'),
    ("safe_set in place", 'return small:safe_set("k1", ("w"):rep(100))', "true"),
    ("incr evicts to make a key", 'return small:incr("m", 1, 0)', "1 1"),
    ("not through the object", 'return d.get("n")', "error: bad argument #1 to 'get' (qxhost.shared_dict expected, got string)"),
    ("metatable is kept", 'return getmetatable(d)', '"shared dictionary"'),
    ("undeclared name", 'return core.shared("sessions")',
     "error: shared: 'sessions' is not declared in key 'shared' of qxhost.conf"),
    ("name not a string", 'return core.shared()', "error: bad argument #1 to 'shared' (string expected, got no value)"),
    ("same dictionary by name", 'core.shared("d"):set("via", "other object") return d:get("via")', '"other object"'),
]


class SharedOperations(TestCase):
    def test_operations_from_lua(self):
        body = "\n".join("    {%r, function(d, small) %s end}," % (label, code) for label, code, _ in CASES)
        conf = {"servers": {"s": {"port": 0}}, "broadcast_ports": [], "shared": {"d": 1 << 24, "small": SMALL}}
        out, rc = self.host(conf, script=CASES_SCRIPT % body).run(30)
        lines = strip_scan_lines(out).decode(errors="replace").split("\n")
        self.assertEqual(lines[0], "server 's' starting...")
        got = dict(line.split("\t", 1) for line in lines[1:] if "\t" in line)
        for label, _, expected in CASES:
            with self.subTest(label):
                self.assertEqual(got.get(label), expected)
        self.assertEqual(rc, 0, out)

    def test_ttl_expires_in_real_time(self):
        script = r'''
local core = require "qxhost.core.core"
return function()
  local d = core.shared("d")
  local before = d:free()
  d:set("t", "brief", 0.2)
  local live = d:get("t")
  local t = os.time() + 2
  while d:get("t") and os.time() <= t do end
  print(live, d:get("t"), d:ttl("t"), d:add("t", "again"), d:free() == before - (1 + 5 + 192))
end
'''
        conf = {"servers": {"s": {"port": 0}}, "broadcast_ports": [], "shared": {"d": 4096}}
        out, rc = self.host(conf, script=script).run(30)
        self.assertEqual(strip_scan_lines(out), b"server 's' starting...\nbrief\tnil\tnil\ttrue\ttrue\n")
        self.assertEqual(rc, 0)

    def test_check_reports_a_bad_cap(self):
        conf = {"servers": {}, "broadcast_ports": [], "shared": {"ok": 1024, "bad": "1M"}}
        out, rc = self.host(conf, args=["--check"]).run()
        self.assertEqual(out, b"error in 'qxhost.conf' key 'shared' 'bad' : \"1M\"\ncheck failed\n")
        self.assertEqual(rc, 1)


# Four servers, one thread each, count on one key of one dictionary; they
# start counting together, and the last to finish prints the count.
COUNT_SCRIPT = r'''
local core = require "qxhost.core.core"
local increments = %d
return function(name)
  local d = core.shared("counts")
  d:incr("ready", 1, 0)
  local deadline = os.time() + 30
  while d:get("ready") < 4 do
    if os.time() > deadline then error("the other servers did not start", 0) end
  end
  for i = 1, increments do d:incr("hits", 1, 0) end
  if d:incr("finished", 1, 0) == 4 then print("hits " .. d:get("hits")) end
end
'''


class SharedAcrossThreads(TestCase):
    def test_four_servers_count_exactly(self):
        increments = 100000
        conf = {"servers": {"w%d" % i: {"port": 0} for i in range(4)}, "broadcast_ports": [],
                "shared": {"counts": 4096}}
        out, rc = self.host(conf, script=COUNT_SCRIPT % increments).run(120 if SANITIZED else 30)
        print("4 server threads x %d incr on one key: %s" % (increments, out.strip().split(b"\n")[-1].decode()))
        self.assertIn(b"\nhits %d\n" % (4 * increments), out)
        self.assertEqual(rc, 0, out)


# Generation 1 fills the dictionaries; the reload's generation reads them.
RELOAD_SCRIPT = r'''
local core = require "qxhost.core.core"
local version = "%s"
local function report()
  local ok, err = pcall(core.shared, "gone")
  local gone = ok and err:get("kept")
  local ok2, fresh = pcall(core.shared, "new")
  local grow = core.shared("grow")
  return ("keep=%%s gone=%%s new=%%s grow=%%d/%%d keys=%%s"):format(
    tostring(core.shared("keep"):get("kept")), tostring(gone),
    ok2 and tostring(fresh:capacity()) or "undeclared",
    grow:capacity(), grow:free(), table.concat(grow:keys(), ","))
end
return function(name, port)
  if version == "v1" then
    core.shared("keep"):set("kept", "from v1")
    core.shared("gone"):set("kept", "from v1 too")
    for i = 1, 3 do core.shared("grow"):set("k" .. i, ("v"):rep(100)) end
  end
  local web = core.create("127.0.0.1:0", function() return "" end)
  print(version .. " " .. report())
  while true do web:poll() end
end
'''


class SharedAcrossReloads(TestCase):
    def test_reload_adds_resizes_and_keeps(self):
        entry = 2 + 100 + OVERHEAD
        before = {"servers": {"s": {"port": 0}}, "broadcast_ports": [],
                  "shared": {"keep": 4096, "grow": 3 * entry, "gone": 4096}}
        # "grow" shrinks to two entries, "gone" is left out, "new" is declared.
        after = {"servers": {"s": {"port": 0}}, "broadcast_ports": [],
                 "shared": {"keep": 4096, "grow": 2 * entry, "new": 1000}}
        h = self.host(before, script=RELOAD_SCRIPT % "v1").start()
        h.wait_output("v1 keep=from v1 gone=from v1 too new=undeclared grow=%d/0 keys=k3,k2,k1\n" % (3 * entry))
        h.write("qxhost.conf", json.dumps(after))
        h.write("qxhost/core.lua", RELOAD_SCRIPT % "v2")
        h.proc.send_signal(signal.SIGHUP)
        h.wait_output("v2 keep=from v1 gone=from v1 too new=1000 grow=%d/0 keys=k3,k2\n" % (2 * entry))
        h.proc.send_signal(signal.SIGTERM)
        out, rc = h.wait_exit(10)
        self.assertEqual(rc, 0, out)


if __name__ == "__main__":
    unittest.main()
