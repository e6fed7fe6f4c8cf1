-- Device dashboard: a page that lists the devices discovery has heard from,
-- and a small JSON API behind it.
--   GET  /             the page
--   GET  /api/devices  the device list, as the host gives it ("" while empty)
--   GET  /api/heard    what the page shows: the device list, and for each
--                      device the seconds since it was last heard
--   GET  /api/status   the page's status line: requests answered, handler
--                      errors, open connections, devices, p99 handler time
--   GET  /metrics      every server's and discovery's figures, for Prometheus
--   POST /api/sweep    one discovery sweep on the configured broadcast ports
--   WebSocket          any path: what /api/heard and /api/status give,
--                      pushed at most once a second while a page is open;
--                      each message a page sends is answered with a short
--                      acknowledgement
local core = require "qxhost.core.core"
local page = require "qxhost.dashboard_page"
local decode = require "qxhost.json_decode"
local metrics = require "qxhost.metrics"

-- Only this machine can reach the dashboard. To serve the LAN, listen on
-- every address with "0.0.0.0": then anyone on the LAN can read the device
-- list and POST /api/sweep, which makes this machine broadcast.
local address = "127.0.0.1"

-- The devices' ages, in the order of the device list taken between two
-- looks at the devices that both show the same devices in the same order, so
-- the list shows them too. The list's text is the host's own: a script that
-- escaped several MiB of hostile text itself would take far longer.
local function same_devices(a, b)
  if #a ~= #b then return false end
  for i = 1, #a do
    if a[i].deviceid ~= b[i].deviceid then return false end
  end
  return true
end

-- {"type":"devices","list":<the device list>,"heard":[<seconds>, ...]}, or
-- nothing when the devices kept changing meanwhile.
local function heard_message()
  for _ = 1, 3 do
    local before = getHearMeDevices()
    local list = getHearMeDevicesJSON()
    local after = getHearMeDevices()
    if same_devices(before, after) then
      local heard = {}
      for i, device in ipairs(before) do heard[i] = ("%.3f"):format(device.heard) end
      return '{"type":"devices","list":' .. list .. ',"heard":[' .. table.concat(heard, ",") .. "]}"
    end
  end
end

local function stats()
  return decode(getServerStatsJSON())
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
      return heard_message() or '{"type":"busy"}'
    end,
  },
  ["/api/status"] = {
    GET = function(req)
      req:header("Content-Type", "application/json")
      return metrics.status_message(stats())
    end,
  },
  ["/metrics"] = {
    GET = function(req)
      req:header("Content-Type", metrics.CONTENT_TYPE)
      return metrics.exposition(stats())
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

-- With "tls" in this server's member of qxhost.conf, the page and its live
-- list go over https and wss (the README shows how to make the files).
return function(name, port, server_info)
  local tls = server_info and server_info.config.tls
  local server = core.create(("%s:%d"):format(address, port), handle, {websocket = true, tls = tls})
  print(("%s: dashboard on %s://%s:%d/"):format(name, tls and "https" or "http", address, port))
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
        local text = heard_message()
        if text then  -- else the next second's
          wanted = false
          open = server:push(text) > 0
          if open then server:push(metrics.status_message(stats())) end
        end
      end
    end
  end
end
