"""The WebSocket test server: one script with a server that opted in and one
that did not, and the raw frames the exact-byte tests send."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "integration"))
from harness import Host, TestCase, one_server, wait_listening  # noqa: E402,F401
from http_scripts import ws_frame  # noqa: E402

PORT = 8090       # speaks WebSocket
SEED_PORT = 8091  # does not
CAPPED_PORT = 8093  # speaks WebSocket, with a body cap of 16 bytes
PROTOCOLS = ("chat", "v2.json")  # the subprotocols PORT speaks, in its order
BIG = 8 * 1024 * 1024  # /big?N pushes payload N (1 or 2) of this size, made by /prepare
CONF = one_server(PORT)

# Messages echo, except a few words that ask for something else; plain HTTP
# requests trigger pushes, so that a client can push while others listen.
SCRIPT = r'''
local core = require "qxhost.core.core"
return function(name, port)
  local srv, seed, capped, big
  local function kind(r) return tostring(r.is_binary) .. "|" .. tostring(r.websocket_protocol) end
  local function handle(r)
    if not r.is_websocket then
      if r.uri == "/push" then return tostring(srv:push(r.query_string or "")) end
      if r.uri == "/pushbin" then return tostring(srv:push(r.query_string or r.content, true)) end
      if r.uri == "/kind" then return kind(r) end
      if r.uri == "/prepare" then
        -- Made before a measure begins, so that it sees the engine's copies only.
        big = {("a"):rep(BIG), ("b"):rep(BIG)}
        collectgarbage("collect")
        return "prepared"
      end
      if r.uri == "/big" then return tostring(srv:push(big[tonumber(r.query_string)])) end
      if r.uri == "/flood" then
        local chunk, n = ("f"):rep(65536), 0
        for i = 1, tonumber(r.query_string) do n = n + srv:push(chunk) end
        return tostring(n)
      end
      return "plain " .. r.uri
    end
    local c = r.content
    if c == "info" then
      return table.concat({r.request_method, r.uri, tostring(r.query_string), tostring(r.is_websocket),
                           tostring(r.http_headers["X-Test"]), tostring(r.status)}, "|")
    elseif c == "kind" then
      return kind(r)
    elseif c == "bytes" then
      return "\xff\xfe"  -- not UTF-8: goes out binary whatever the message was
    elseif c == "silent" then
      return ""
    elseif c == "raise" then
      error("handler failed", 0)
    elseif c == "push" then
      return "pushed to " .. srv:push("from a handler")
    elseif c:sub(1, 4) == "big:" then
      return ("b"):rep(tonumber(c:sub(5)))
    end
    return c
  end
  srv = core.create(port, handle, {websocket = true, protocols = {"chat", "v2.json"}})
  seed = core.create(port + 1, function(r) return "seed " .. seed:push("x") end, {websocket = "yes"})
  print("third argument: " .. select(2, pcall(core.create, port + 2, handle, 5)))
  capped = core.create(port + 3, function(r) return r.content end, {websocket = true, max_body = 16})
  for _, p in ipairs({"chat", {"chat", ""}, {"a b"}, {"chat", 7}, {chat = "chat"}, {"chat", x = 1}, {}}) do
    local ok, err = pcall(core.create, "", handle, {websocket = true, protocols = p})
    print("protocols: " .. (ok and "accepted" or err))
  end
  print("ready")
  while true do
    srv:poll()
    seed:poll()
    capped:poll()
  end
end
'''.replace("BIG", str(BIG))


def start(case, env=None):
    h = case.host(CONF, script=SCRIPT, env=env)
    h.start()
    h.wait_output("ready")
    wait_listening(PORT)
    return h


def client_frame(payload, opcode=1, fin=True, masked=True, rsv=0):
    return ws_frame(payload, masked, opcode, fin, rsv)


def server_frame(payload, opcode=1):
    n = len(payload)
    if n < 126:
        return bytes([0x80 | opcode, n]) + payload
    if n < 65536:
        return bytes([0x80 | opcode, 126]) + n.to_bytes(2, "big") + payload
    return bytes([0x80 | opcode, 127]) + n.to_bytes(8, "big") + payload


def close_frame(code):
    return server_frame(code.to_bytes(2, "big"), opcode=8)


KEY = b"dGhlIHNhbXBsZSBub25jZQ=="
UPGRADE = (b"GET /chat?room=1 HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           b"Sec-WebSocket-Key: " + KEY + b"\r\nSec-WebSocket-Version: 13\r\n\r\n")
SWITCHING = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n")


def switching(protocol=None):
    """The 101 answer to UPGRADE, naming a subprotocol or none."""
    if protocol is None:
        return SWITCHING
    return SWITCHING[:-2] + b"Sec-WebSocket-Protocol: " + protocol + b"\r\n\r\n"
