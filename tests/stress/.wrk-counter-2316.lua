
-- Counts complete responses per status and stops each thread after its share.
local limit = tonumber(os.getenv("QX_WRK_PER_THREAD"))
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init() ok = 0; bad = 0 end
function response(status)
  if status == 200 then ok = ok + 1 else bad = bad + 1 end
  if ok + bad >= limit then wrk.thread:stop() end
end
function done()
  local tok, tbad = 0, 0
  for _, t in ipairs(threads) do tok = tok + t:get("ok"); tbad = tbad + t:get("bad") end
  io.write(string.format("QX_RESULT ok=%d bad=%d\n", tok, tbad))
end
