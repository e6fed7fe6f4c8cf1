-- The shared dictionary's benchmark (bench/shared/run). server.config.mode:
-- "cost" times each operation from Lua on one thread; "count" has every
-- server of the process add server.config.n to one key, all at once.
local core = require "qxhost.core.core"

local function cost(n)
  local d = core.shared("bench")
  local text = ("x"):rep(32)
  d:set("number", 1)
  d:set("text", text)
  local rows = {
    {"empty-loop", function() for _ = 1, n do end end},
    {"lua-table-set", function() local t = {} for i = 1, n do t.k = i end end},
    {"get-number", function() for _ = 1, n do d:get("number") end end},
    {"get-32B-string", function() for _ = 1, n do d:get("text") end end},
    {"get-missing", function() for _ = 1, n do d:get("missing") end end},
    {"set-number", function() for i = 1, n do d:set("number", i) end end},
    {"set-32B-string", function() for _ = 1, n do d:set("text", text) end end},
    {"set-with-ttl", function() for i = 1, n do d:set("brief", i, 60) end end},
    {"incr", function() for _ = 1, n do d:incr("count", 1, 0) end end},
    {"add-existing", function() for _ = 1, n do d:add("number", 0) end end},
    {"ttl", function() for _ = 1, n do d:ttl("brief") end end},
  }
  local loop
  for _, row in ipairs(rows) do
    local started = os.clock()
    row[2]()
    local seconds = os.clock() - started
    loop = loop or seconds
    -- The empty loop's own time taken out: what the call costs.
    print(("cost %s %.1f"):format(row[1], (seconds - loop) / n * 1e9))
  end
end

local function count(n, servers)
  local d = core.shared("bench")
  d:incr("ready", 1, 0)
  local deadline = os.time() + 30
  while d:get("ready") < servers do
    if os.time() > deadline then error("the other servers did not start", 0) end
  end
  d:add("started", os.clock())
  for _ = 1, n do d:incr("hits", 1, 0) end
  if d:incr("finished", 1, 0) == servers then
    -- Process CPU time: every server thread's together.
    print(("count hits %d cpu %.3f"):format(d:get("hits") or 0, os.clock() - d:get("started")))
  end
end

return function(name, port, server)
  local config = server.config
  if config.mode == "cost" then cost(config.n) else count(config.n, config.servers) end
end
