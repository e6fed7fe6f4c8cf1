-- The benchmark server: a trivial handler in a tight poll loop; the servers
-- named "bench-ka" and "bench-ka-log" (which writes the access log) keep
-- their connections. "/big" and "/b64k" answer 1 MiB and
-- 64 KiB of 'x' (bench/http/large), strings built once so that a request
-- costs the sending, not the building; "/worker" names the worker that
-- answers (bench/http/workers). The server named "bench-1ms" keeps its
-- connections and spends 1 ms of CPU on each request, as a busy handler
-- would (bench/http/fairness).
local core = require "qxhost.core.core"
local bodies = {["/big"] = string.rep("x", 1048576), ["/b64k"] = string.rep("x", 65536)}
return function(name, port, server)
  bodies["/worker"] = tostring(server.worker)
  local options = (name:sub(1, 8) == "bench-ka" or name == "bench-1ms") and {keep_alive = true} or nil
  local handler = function(req) return bodies[req.uri] or "hello world\n" end
  if name == "bench-1ms" then
    handler = function()
      local t = os.clock()
      repeat until os.clock() - t >= 0.001
      return "hello world\n"
    end
  end
  local srv = core.create(port, handler, options)
  while true do srv:poll() end
end
