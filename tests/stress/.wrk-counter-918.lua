
-- Counts complete responses by status over all threads.
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init() ok = 0; bad = 0 end
function response(status)
  if status == 200 then ok = ok + 1 else bad = bad + 1 end
end
function done(summary)
  local tok, tbad = 0, 0
  for _, t in ipairs(threads) do tok = tok + t:get("ok"); tbad = tbad + t:get("bad") end
  local e = summary.errors
  io.write(string.format("QX_RESULT ok=%d bad=%d connect=%d write=%d timeout=%d\n",
    tok, tbad, e.connect, e.write, e.timeout))
end
