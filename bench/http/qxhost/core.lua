-- The benchmark server: a trivial handler in a tight poll loop; the server
-- named "bench-ka" keeps its connections.
local core = require "qxhost.core.core"
return function(name, port)
  local options = name == "bench-ka" and {keep_alive = true} or nil
  local server = core.create(port, function() return "hello world\n" end, options)
  while true do server:poll() end
end
