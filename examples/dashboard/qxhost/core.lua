-- Device dashboard: a page that lists the devices discovery has heard from,
-- and a small JSON API behind it.
--   GET  /             the page
--   GET  /api/devices  the device list, as the host gives it ("" while empty)
--   POST /api/sweep    one discovery sweep on the configured broadcast ports
--   WebSocket          any path: the device list whenever it changes, and in
--                      answer to every message
local core = require "qxhost.core.core"
local page = require "qxhost.dashboard_page"

-- Only this machine can reach the dashboard. To serve the LAN, listen on
-- every address with "0.0.0.0": then anyone on the LAN can read the device
-- list and POST /api/sweep, which makes this machine broadcast.
local address = "127.0.0.1"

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
  ["/api/sweep"] = {
    POST = function(req)
      -- Replies are stored once the sweep has returned; the page reads the
      -- list again a moment later.
      canEveroneHearMe()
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
    return getHearMeDevicesJSON()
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

-- How many passes go by between two looks at the device list, and how many
-- looks a second may take at most: a pass waits up to 10 ms when nothing
-- happens, but returns at once under load.
local PASSES_PER_CHECK = 25
local CHECKS_PER_SECOND = 4

return function(name, port)
  local server = core.create(("%s:%d"):format(address, port), handle, {websocket = true})
  print(("%s: dashboard on http://%s:%d/"):format(name, address, port))
  local pushed          -- the list the open pages were last sent
  local passes, second, checks = 0, os.time(), 0
  while true do
    server:poll()
    passes = passes + 1
    if passes >= PASSES_PER_CHECK then
      passes = 0
      local now = os.time()
      if now ~= second then
        second, checks = now, 0
      end
      if checks < CHECKS_PER_SECOND then
        checks = checks + 1
        local list = getHearMeDevicesJSON()
        if list ~= pushed then
          server:push(list)
          pushed = list
        end
      end
    end
  end
end
