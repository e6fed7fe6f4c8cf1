-- The benchmark server: a trivial handler in a tight poll loop.
local core = require "qxhost.core.core"
return function(name, port)
  local server = core.create(port, function() return "hello world\n" end)
  while true do server:poll() end
end
