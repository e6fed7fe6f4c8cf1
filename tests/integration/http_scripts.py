"""Shared pieces of the HTTP integration tests: a routing server script, the
expected chunked answers and WebSocket frames."""
from harness import CONF, PORT, Host, TestCase, wait_listening  # noqa: F401 (CONF and PORT for the tests)

# Answers by URI; unknown URIs echo the request. Refused requests must never
# reach it, so the fallback prints what it saw.
ROUTES = r'''
local core = require "qxhost.core.core"
local routes = {}
routes["/nil"] = function(r) end
routes["/42"] = function(r) return 42 end
routes["/zero"] = function(r) return "a\0b" end
routes["/empty"] = function(r) return "" end
routes["/true"] = function(r) return true end
routes["/404"] = function(r) r:set_status(404) return "x" end
routes["/418"] = function(r) r:set_status(418) return "" end
routes["/500"] = function(r) r:set_status(500) return "" end
routes["/header-then-status"] = function(r)
  local before = r.status
  r:header("Content-Type", "text/plain")
  local after = r.status
  r:set_status(404)
  return before .. " " .. after .. " " .. r.status_code
end
routes["/assign"] = function(r)
  r.status = 201
  r.nothing = 5
  r.status = 404
  return tostring(r.nothing) .. " " .. r.status .. " " .. tostring(r[1]) .. " " .. tostring(r[{}])
end
routes["/headers"] = function(r)
  local t = {}
  for k, v in pairs(r.http_headers) do t[#t + 1] = k .. "=" .. v end
  table.sort(t)
  return table.concat(t, ";")
end
routes["/addresses"] = function(r)
  return r.remote_ip .. " " .. type(r.remote_port) .. " " .. r.local_ip .. " " .. r.local_port
end
routes["/tostring"] = function() return setmetatable({}, {__tostring = function() return "T!" end}) end
routes["/tostring-raises"] = function(r)
  r:header("A", "1")
  return setmetatable({}, {__tostring = function() error("tostring failed", 0) end})
end
routes["/tostring-table"] = function() return setmetatable({}, {__tostring = function() return {} end}) end
routes["/error"] = function(r) r:header("A", "1") error("handler failed", 0) end
routes["/error-table"] = function() error({}) end
routes["/error-number"] = function() error(12, 0) end
routes["/self-poll"] = function(r) SERVER:poll() return "polled" end
routes["/request-poll"] = function(r) r:poll() return "request poll did nothing" end
routes["/204"] = function(r) r:set_status(204) return "dropped" end
routes["/304"] = function(r) r:set_status(304) r:header("ETag", "e") return "dropped" end
routes["/101"] = function(r) r:set_status(101) return "dropped" end
routes["/error-404"] = function(r) r:set_status(404) r:header("A", "1") error("not found", 0) end
routes["/error-302"] = function(r) r:set_status(302) error("moved", 0) end
routes["/reflect"] = function(r)
  r:header("X-Ok", "1")
  r:header("X-Path", r.uri)
  return "reflected"
end
routes["/bad-header"] = function(r)
  local q = r.query_string
  local name, value = "X-Good", "v"
  if q == "empty-name" then name = "" elseif q == "blank-name" then name = "A B"
  elseif q == "colon-name" then name = "A:B" elseif q == "nul-name" then name = "A\0"
  elseif q == "cr-value" then value = "a\rb" elseif q == "lf-value" then value = "a\nb"
  elseif q == "nul-value" then value = "a\0b" end
  local ok, e = pcall(r.header, r, name, value)
  r:header("X-After", "1")
  return tostring(e)
end
routes["/status-range"] = function(r)
  local _, big = pcall(r.set_status, r, 2^40)
  local _, low = pcall(getmetatable(r).__newindex, r, "status", 99)
  local _, high = pcall(r.set_status, r, 1000)
  r:set_status(599)
  return big .. "|" .. low .. "|" .. high
end
routes["/ws-headers"] = function(r)
  r:set_status(404)
  r:header("X-Frame", r.content)
  return r.content
end
routes["/keep"] = function(r) kept = r return "kept" end
local function echo(r)
  io.write("called ", r.request_method, " ", r.uri, "\n")
  return r.request_method .. "|" .. r.uri .. "|" .. tostring(r.query_string) .. "|" ..
         tostring(r.is_websocket) .. "|" .. #r.content .. "|" .. r.content
end
return function(name, port)
  local srv = core.create(port, function(r)
    local route = routes[r.uri] or (r.uri:find("^/reflect/") and routes["/reflect"]) or echo
    return route(r)
  end)
  SERVER = srv
  io.write("before ", tostring(srv.uri), " ", tostring(srv.status), "\n")
  srv:header("X", "y")
  srv:set_status(500)
  srv.status = 500
  while true do
    srv:poll()
    if kept then
      io.write("stale ", tostring(kept.uri), " ", tostring(kept.status), " ", tostring(kept.http_headers), "\n")
      kept:header("X", "y")
      kept:set_status(404)
      kept.status = 404
      kept:poll()
      kept = nil
    end
  end
end
'''


def plain(body=b"", status=b"200 OK", headers=b""):
    """An answer without framing: HTTP/1.0, or no body at all (HEAD, 204...)."""
    return b"HTTP/1.1 " + status + b"\r\n" + headers + b"Connection: close\r\n\r\n" + body


def chunked(body=b"", status=b"200 OK", headers=b"", last=True):
    out = b"HTTP/1.1 " + status + b"\r\n" + headers + b"Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
    if body:
        out += b"%X\r\n" % len(body) + body + b"\r\n"
    return out + (b"0\r\n\r\n" if last else b"")


def ws_frame(payload, masked, opcode=1, fin=True, rsv=0):
    n = len(payload)
    head = bytes([(0x80 if fin else 0) | rsv | opcode])
    bit = 0x80 if masked else 0
    if n < 126:
        head += bytes([bit | n])
    elif n < 65536:
        head += bytes([bit | 126]) + n.to_bytes(2, "big")
    else:
        head += bytes([bit | 127]) + n.to_bytes(8, "big")
    if not masked:
        return head + payload
    key = b"\x37\xfa\x21\x3d"
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


UPGRADE = (b"GET /ws?room=1 HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")


class RoutesServer(TestCase):
    """One qxhost serving ROUTES on PORT for all the tests of a class."""

    @classmethod
    def setUpClass(cls):
        cls.qx = Host(CONF, script=ROUTES).start()
        wait_listening(PORT)

    @classmethod
    def tearDownClass(cls):
        cls.qx.stop()
