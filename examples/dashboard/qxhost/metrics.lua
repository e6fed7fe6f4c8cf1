-- The process's figures (getServerStatsJSON(), decoded) as the Prometheus
-- text exposition format 0.0.4, and the few of them the page shows.
local M = {}

M.CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"

-- One family per figure; each server's series carry its name, listening
-- text and generation, so that two generations live during a reload stay
-- apart (a "worker" member, should the figures name one, is a label too).
local SERVER_FAMILIES = {
  { "qxhost_http_requests_total", "counter", "Complete requests answered, by the handler or by the engine.",
    "requests" },
  { "qxhost_http_responses_total", "counter", "Responses sent, by status class.",
    { "1xx", "2xx", "3xx", "4xx", "5xx" } },
  { "qxhost_http_handler_errors_total", "counter", "Handler calls that failed, for requests and WebSocket messages.",
    "handler_errors" },
  { "qxhost_http_refused_total", "counter", "Requests refused without calling the handler, and heads closed unanswered.",
    "refused" },
  { "qxhost_http_timeouts_total", "counter", "408 responses sent, and connections closed by an idle timer.",
    "timeouts" },
  { "qxhost_http_websocket_messages_total", "counter", "WebSocket messages given to the handler.",
    "messages" },
  { "qxhost_http_connections_accepted_total", "counter", "Connections accepted.",
    "connections_accepted" },
  { "qxhost_http_connections_open", "gauge", "Connections open, kept and WebSocket ones included.",
    "connections_open" },
  { "qxhost_http_connections_kept", "gauge", "Keep-alive connections waiting for their next request.",
    "connections_kept" },
  { "qxhost_http_websocket_open", "gauge", "Connections past the WebSocket handshake.",
    "websocket_open" },
  { "qxhost_http_received_bytes_total", "counter", "Bytes read from the server's connections.",
    "bytes_received" },
  { "qxhost_http_sent_bytes_total", "counter", "Bytes written to the server's connections.",
    "bytes_sent" },
  { "qxhost_http_push_all_dropped_total", "counter", "push_all messages a full queue of another worker dropped.",
    "push_all_dropped" },
}

local HISTOGRAM = { "qxhost_http_handler_seconds", "histogram",
  "Time from a request's complete head to its response being queued, for requests the handler answered." }

local DISCOVERY_FAMILIES = {
  { "qxhost_discovery_devices", "gauge", "Devices in the discovery registry.", "devices" },
  { "qxhost_discovery_replies_stored_total", "counter", "Discovery replies stored, replacements included.",
    "replies_stored" },
  { "qxhost_discovery_replies_rejected_total", "counter", "Datagrams that were no valid discovery reply.",
    "replies_rejected" },
  { "qxhost_discovery_evicted_total", "counter", "Devices evicted to make room for a new one.", "evicted" },
  { "qxhost_discovery_expired_total", "counter", "Devices dropped after their time to live.", "expired" },
}

-- A label value: backslash, double quote and line feed escaped.
local function escape(value)
  return (tostring(value):gsub('[\\"\n]', { ["\\"] = "\\\\", ['"'] = '\\"', ["\n"] = "\\n" }))
end

-- A sample value: whole numbers as integers, others in the fewest digits
-- that read back as the same double.
local function number(n)
  if n ~= n then return "NaN" end
  if n == math.huge then return "+Inf" end
  if n == -math.huge then return "-Inf" end
  if n == math.floor(n) and math.abs(n) < 2^53 then return ("%d"):format(n) end
  for digits = 15, 17 do
    local text = ("%." .. digits .. "g"):format(n)
    if tonumber(text) == n then return text end
  end
end

local function labels(server, extra)
  local text = ('server="%s",listen="%s",generation="%s"'):format(
    escape(server.name), escape(server.listen), escape(server.generation))
  if server.worker ~= nil then text = text .. (',worker="%s"'):format(escape(server.worker)) end
  if extra then text = text .. "," .. extra end
  return "{" .. text .. "}"
end

local function head(out, family)
  out[#out + 1] = ("# HELP %s %s\n# TYPE %s %s\n"):format(family[1], family[3], family[1], family[2])
end

local function sample(out, name, label_text, value)
  out[#out + 1] = ("%s%s %s\n"):format(name, label_text, number(value or 0))
end

function M.exposition(stats)
  local out, servers = {}, stats.servers or {}
  for _, family in ipairs(SERVER_FAMILIES) do
    head(out, family)
    for _, server in ipairs(servers) do
      if type(family[4]) == "table" then
        for _, class in ipairs(family[4]) do
          sample(out, family[1], labels(server, ('class="%s"'):format(class)), server["responses_" .. class])
        end
      else
        sample(out, family[1], labels(server), server[family[4]])
      end
    end
  end
  head(out, HISTOGRAM)
  local name = HISTOGRAM[1]
  for _, server in ipairs(servers) do
    local h = server.handler_seconds
    -- The buckets come cumulative, the last one being +Inf.
    for i, bound in ipairs(h.bounds) do
      local le = type(bound) == "number" and number(bound) or bound
      sample(out, name .. "_bucket", labels(server, ('le="%s"'):format(escape(le))), h.buckets[i])
    end
    sample(out, name .. "_sum", labels(server), h.sum)
    sample(out, name .. "_count", labels(server), h.count)
  end
  local discovery = stats.discovery or {}
  for _, family in ipairs(DISCOVERY_FAMILIES) do
    head(out, family)
    sample(out, family[1], "", discovery[family[4]])
  end
  return table.concat(out)
end

-- The upper bound under which 99 % of the answers went out, as the text the
-- figures give it ("+Inf" when that is the last bucket); nil before any.
local function p99(buckets, bounds, count)
  if count == 0 then return nil end
  for i, n in ipairs(buckets) do
    if n >= 0.99 * count then
      local bound = bounds[i]
      return type(bound) == "number" and number(bound) or bound
    end
  end
end

-- What the page's status line shows: every live server added up.
function M.summary(stats)
  local requests, errors, open, count, buckets, bounds = 0, 0, 0, 0, {}, {}
  for _, server in ipairs(stats.servers or {}) do
    requests = requests + server.requests
    errors = errors + server.handler_errors
    open = open + server.connections_open
    local h = server.handler_seconds
    count = count + h.count
    bounds = h.bounds
    for i, n in ipairs(h.buckets) do buckets[i] = (buckets[i] or 0) + n end
  end
  return {
    requests = requests, errors = errors, open = open,
    devices = (stats.discovery or {}).devices or 0,
    p99 = p99(buckets, bounds, count),
  }
end

-- The summary as the page's message: {"type":"status",...,"p99":"0.0005"}
-- (p99 null before any answer). Its texts are numbers and bounds only.
function M.status_message(stats)
  local s = M.summary(stats)
  return ('{"type":"status","requests":%s,"errors":%s,"open":%s,"devices":%s,"p99":%s}'):format(
    number(s.requests), number(s.errors), number(s.open), number(s.devices),
    s.p99 and ('"' .. s.p99 .. '"') or "null")
end

return M
