-- The benchmark's WebSocket server: every message back as it came.
local core = require "qxhost.core.core"

return function(name, port)
  local server = core.create(port, function(req) return req.content end, {websocket = true})
  print("listening")
  while true do
    server:poll()
  end
end
