"""The per-server script runtime: loading, calling, and every failure path."""
import os
import shutil
import subprocess
import unittest

from harness import TestCase, one_server

ONE = one_server(7, "s")
ANNOUNCE = b"server 's' starting...\n"
PREFIX = b"server 's': "  # a failing script's report names its server; its text is Lua's, line ends and all
LOCAL_ONLY = {"LUA_PATH_5_2": "./?.lua", "LUA_CPATH_5_2": "./?.so"}


class ScriptFailures(TestCase):
    # (label, script or None for no module at all, expected text after the announcement)
    CASES = [
        ("module not found", None,
         b"module 'qxhost.core' not found:\n\tno field package.preload['qxhost.core']\n"
         b"\tno file './qxhost/core.lua'\n\tno file './qxhost/core.so'\n\tno file './qxhost.so'"),
        ("syntax error", "return function(", None),
        ("module returns nothing", "", b"attempt to call a boolean value"),
        ("runtime error in the main chunk", 'error("boom", 0)', b"boom"),
        ("runtime error in the call, with position", 'return function() error("late") end',
         b"./qxhost/core.lua:1: late"),
        ("error value is a number", "return function() error(42.5, 0) end", b"42.5"),
        ("error value is a table", "return function() error({}) end", b"(error object is a table value)"),
        ("error value is nil", "return function() error() end", b"(error object is a nil value)"),
    ]

    def test_failures_print_the_error_after_the_name_and_exit_1(self):
        for label, script, tail in self.CASES:
            with self.subTest(label):
                out, rc = self.host(ONE, script=script, env=LOCAL_ONLY).run()
                self.assertEqual(rc, 1)
                self.assertTrue(out.startswith(ANNOUNCE), out)
                printed = out[len(ANNOUNCE):]
                if tail is None:
                    self.assertRegex(printed, rb"^server 's': error loading module 'qxhost\.core' from file '\./qxhost/core\.lua':\n\t\./qxhost/core\.lua:1: .*near <eof>\n$")
                else:
                    self.assertEqual(printed, PREFIX + tail + b"\n")

    def test_failure_of_one_server_leaves_the_others_running(self):
        script = ('return function(name) if name == "bad" then error("bad ends", 0) end '
                  'io.write(name .. " done\\n") end')
        conf = {"servers": {"bad": {"port": 1}, "good": {"port": 2}}, "broadcast_ports": []}
        out, rc = self.host(conf, script=script).run()
        self.assertIn(b"good done\n", out)
        self.assertIn(b"server 'bad': bad ends\n", out)
        self.assertEqual(rc, 1)

    def test_failing_finaliser_between_the_two_calls(self):
        # Finalisers queued by the chunk, and a collection step due at the next
        # push outside the chunk: the finaliser's error must end this server
        # like any script error, not raise outside a protected call.
        script = r'''
local function fail() error("finaliser fails", 0) end
for i = 1, 50 do setmetatable({}, {__gc = fail}) end
while pcall(collectgarbage, "step") do end
local t, f = {}, function() io.write("ran\\n") end
collectgarbage("restart")
rawset(t, 1, true)
return f'''
        out, rc = self.host(ONE, script=script).run()
        self.assertEqual(rc, 1)
        self.assertEqual(out, ANNOUNCE + PREFIX + b"error in __gc metamethod (finaliser fails)\n")


class ScriptEnvironment(TestCase):
    def test_name_port_and_environment(self):
        script = r'''
local core = require "qxhost.core.core"
return function(name, port)
  io.write(("%q %s %s\n"):format(name, math.type and "5.3" or type(port), tostring(port)))
  io.write(type(canEveroneHearMe), type(getHearMeDevicesJSON), type(getHearMeDevices), type(helloEveryOne),
    #getHearMeDevices(), "\n")
  io.write(type(module), type(loadstring), type(unpack), type(bit32), type(core), "\n")
  io.write(tostring(package.preload["qxhost.core.core"] ~= nil), "\n")
end'''
        conf = {"servers": {"my server/é": {"port": 0}}, "broadcast_ports": []}
        out, rc = self.host(conf, script=script).run()
        self.assertEqual(out, "server 'my server/é' starting...\n".encode() +
                         '"my server/é" number 0\n'.encode() +
                         b"functionfunctionfunctionfunction0\nfunctionfunctionfunctiontabletable\ntrue\n")

    def test_whole_names_reach_the_script_and_reports_escape_them(self):
        script = ('return function(name) io.write((name:gsub("%c", function(c) return "<" .. c:byte() .. ">" end)),'
                  ' "\\n") error("ends", 0) end')
        conf = '{"servers": {"a\\u0000b\\n": {"port": 0}}, "broadcast_ports": []}'
        out, rc = self.host(conf, script=script).run()
        self.assertEqual(out, b"server 'a\\x00b\\x0A' starting...\na<0>b<10>\nserver 'a\\x00b\\x0A': ends\n")
        self.assertEqual(rc, 1)

    def test_the_servers_member_of_the_configuration_is_the_third_argument(self):
        # Every JSON type, nested; null leaves its key absent and a hole in an array.
        script = r'''
local function show(v)
  if type(v) ~= "table" then return type(v) .. ":" .. tostring(v) end
  local keys = {}
  for k in pairs(v) do keys[#keys + 1] = k end
  table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
  local parts = {}
  for _, k in ipairs(keys) do parts[#parts + 1] = tostring(k) .. "=" .. show(v[k]) end
  return "{" .. table.concat(parts, ",") .. "}"
end
return function(name, port, server)
  -- One write: the two servers' threads print at once, and io.write writes each argument apart.
  io.write(name .. " " .. show(server) .. "\n")
end'''
        conf = {"servers": {
            "a": {"port": 0, "tls": {"certificate": "c.pem", "names": ["x", None, "z"]}, "n": 1.5, "big": 2 ** 60,
                  "on": True, "off": False, "none": None},
            "b": {"port": 0},
        }, "broadcast_ports": []}
        out, rc = self.host(conf, script=script).run()
        lines = sorted(out.decode().splitlines()[2:])
        # One worker of its server, of the first generation.
        self.assertEqual(lines, [
            "a {config={big=number:1.1529215046068e+18,n=number:1.5,off=boolean:false,on=boolean:true,port=number:0,"
            "tls={certificate=string:c.pem,names={1=string:x,3=string:z}}},generation=number:1,worker=number:0,"
            "workers=number:1}",
            "b {config={port=number:0},generation=number:1,worker=number:0,workers=number:1}",
        ])

    def test_preload_wins_over_a_file_of_the_same_name(self):
        script = 'return function() io.write(type(require "qxhost.core.core"), "\\n") end'
        out, _ = self.host(ONE, script=script, files={"qxhost/core/core.lua": 'error("file loaded")'}).run()
        self.assertEqual(out, ANNOUNCE + b"table\n")

    def test_servers_have_separate_states(self):
        script = r'''
counter = (counter or 0) + 1
shared = shared or {}
return function(name)
  shared[#shared + 1] = name
  io.write(name .. " " .. counter .. " " .. #shared .. "\n")
end'''
        conf = {"servers": {"a": {"port": 1}, "b": {"port": 2}}, "broadcast_ports": []}
        out, _ = self.host(conf, script=script).run()
        self.assertEqual(sorted(out.splitlines()[2:]), [b"a 1 1", b"b 1 1"])

    def test_search_path_variables(self):
        # LUA_PATH_5_2 wins over LUA_PATH; ";;" keeps the default path.
        for env, where in [({"LUA_PATH_5_2": "./lib/?.lua", "LUA_PATH": "./nothere/?.lua"}, "lib"),
                           ({"LUA_PATH": "./other/?.lua;;"}, "other")]:
            with self.subTest(where):
                h = self.host(ONE, env=env, files={
                    where + "/qxhost/core.lua": 'return function() io.write(package.path, "\\n") end'})
                out, _ = h.run()
                path = out[len(ANNOUNCE):].decode()
                self.assertTrue(path.startswith("./" + where + "/?.lua"), path)
                if where == "other":
                    self.assertIn("/usr/local/share/lua/5.2/?.lua", path)
                    self.assertIn("./?.lua", path)


class CModules(TestCase):
    def test_c_module_built_without_lua_library(self):
        cc = shutil.which("cc") or shutil.which("gcc")
        h = self.host(ONE, env={"LUA_CPATH_5_2": "./?.so"}, script='''
local m = require "qxprobe"
return function(name, port) io.write(m.twice(port), " ", m.name, "\\n") end''')
        src = h.write("qxprobe.c", r'''
#include <lua.h>
#include <lauxlib.h>
static int twice(lua_State *L) { lua_pushinteger(L, 2 * luaL_checkinteger(L, 1)); return 1; }
static const luaL_Reg funcs[] = {{"twice", twice}, {NULL, NULL}};
int luaopen_qxprobe(lua_State *L) {
  luaL_newlib(L, funcs);
  lua_pushliteral(L, "probe");
  lua_setfield(L, -2, "name");
  return 1;
}''')
        subprocess.run([cc, "-shared", "-fPIC", "-I/usr/include/lua5.2", "-o",
                        os.path.join(h.dir, "qxprobe.so"), src], check=True)
        out, _ = h.run()
        self.assertEqual(out, ANNOUNCE + b"14 probe\n")

    def test_debian_lua_socket(self):
        out, _ = self.host(ONE, script='''
local socket = require "socket"
return function() io.write(socket._VERSION, " ", type(socket.gettime()), "\\n") end''').run()
        self.assertRegex(out[len(ANNOUNCE):], rb"^LuaSocket \S+ number\n$")


if __name__ == "__main__":
    unittest.main()
