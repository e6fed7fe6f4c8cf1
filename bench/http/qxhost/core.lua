-- The benchmark server: a trivial handler in a tight poll loop; the servers
-- named "bench-ka" and "bench-ka-log" (which writes the access log) keep
-- their connections. "/big" and "/b64k" answer 1 MiB and
-- 64 KiB of 'x' (bench/http/large), strings built once so that a request
-- costs the sending, not the building; "/worker" names the worker that
-- answers (bench/http/workers).
local core = require "qxhost.core.core"
local bodies = {["/big"] = string.rep("x", 1048576), ["/b64k"] = string.rep("x", 65536)}
return function(name, port, server)
  bodies["/worker"] = tostring(server.worker)
  local options = name:sub(1, 8) == "bench-ka" and {keep_alive = true} or nil
  local srv = core.create(port, function(req) return bodies[req.uri] or "hello world\n" end, options)
  while true do srv:poll() end
end
