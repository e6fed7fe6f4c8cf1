-- wrk: 16 requests in one write. wrk counts every response and reconnects
-- cleanly when the server closes a connection at its request cap.
init = function(args)
  local batch = {}
  for i = 1, 16 do batch[i] = wrk.format() end
  pipelined = table.concat(batch)
end
request = function() return pipelined end
