-- Device dashboard: a page that lists the devices discovery has heard from,
-- and a small JSON API behind it.
--   GET  /             the page
--   GET  /api/devices  the device list, as the host gives it ("" while empty)
--   GET  /api/heard    what the page shows: the devices, each with "heard",
--                      the seconds since it was last heard
--   POST /api/sweep    one discovery sweep on the configured broadcast ports
--   WebSocket          any path: what /api/heard gives, pushed at most once a
--                      second while a page is open; each message a page sends
--                      is answered with a short acknowledgement
local core = require "qxhost.core.core"
local page = require "qxhost.dashboard_page"

-- Only this machine can reach the dashboard. To serve the LAN, listen on
-- every address with "0.0.0.0": then anyone on the LAN can read the device
-- list and POST /api/sweep, which makes this machine broadcast.
local address = "127.0.0.1"

-- A JSON string: the escapes JSON needs, every other byte as it is (as in
-- the host's own device list).
local ESCAPES = { ['"'] = '\\"', ["\\"] = "\\\\" }
for byte = 0, 31 do ESCAPES[string.char(byte)] = ("\\u%04x"):format(byte) end
ESCAPES["\127"] = "\\u007f"

local function quote(text)
  return '"' .. text:gsub('[%c"\\]', ESCAPES) .. '"'
end

local FIELDS = { "deviceid", "devname", "qxversion", "ip", "local_ip", "remote_ip" }

-- {"type":"devices","devices":[...]}, in the device list's order.
local function heard_message()
  local objects = {}
  for i, device in ipairs(getHearMeDevices()) do
    local members = {}
    for k, field in ipairs(FIELDS) do members[k] = '"' .. field .. '":' .. quote(device[field]) end
    members[#members + 1] = ('"port":%d,"heard":%.3f'):format(device.port, device.heard)
    objects[i] = "{" .. table.concat(members, ",") .. "}"
  end
  return '{"type":"devices","devices":[' .. table.concat(objects, ",") .. "]}"
end

local ACK = '{"type":"ack"}'
local SWEPT = '{"type":"swept"}'

-- Set when a page asks for the devices; the next push goes out then, even
-- when the last one reached no page.
local wanted = false

local routes = {
  ["/"] = {
    GET = function(req)
      req:header("Content-Type", "text/html; charset=utf-8")
      return page
    end,
  },
  ["/api/devices"] = {
    GET = function(req)
      req:header("Content-Type", "application/json")
      return getHearMeDevicesJSON()
    end,
  },
  ["/api/heard"] = {
    GET = function(req)
      req:header("Content-Type", "application/json")
      return heard_message()
    end,
  },
  ["/api/sweep"] = {
    POST = function(req)
      -- Replies are stored once the sweep has returned; the list that shows
      -- them follows within a second. Open pages learn of the sweep at once,
      -- so that they can tell the devices that answered it from the rest.
      canEveroneHearMe()
      req:push(SWEPT)
      req:header("Content-Type", "application/json")
      return '{"swept":true}'
    end,
  },
}

local function reply(req, status, text)
  req:set_status(status)  -- before any header, or the status line is already 200
  req:header("Content-Type", "text/plain; charset=utf-8")
  return text
end

local function handle(req)
  if req.is_websocket then
    -- A short answer whatever the message: the devices go out with the next
    -- push, at most once a second, however many messages come.
    wanted = true
    return ACK
  end
  local methods = routes[req.uri]
  if not methods then
    return reply(req, 404, "not found: " .. req.uri .. "\n")
  end
  local handler = methods[req.request_method]
  if not handler then
    return reply(req, 405, "method not allowed\n")
  end
  return handler(req)
end

return function(name, port)
  local server = core.create(("%s:%d"):format(address, port), handle, {websocket = true})
  print(("%s: dashboard on http://%s:%d/"):format(name, address, port))
  -- One push in each second of the clock, while some page is open: the last
  -- push reached one, or one has asked since. A page ages the devices itself
  -- between pushes.
  local second = os.time()
  local open = false
  while true do
    server:poll()
    local now = os.time()
    if now ~= second then
      second = now
      if open or wanted then
        wanted = false
        open = server:push(heard_message()) > 0
      end
    end
  end
end
