-- A small JSON decoder, enough for what the host gives a script: objects
-- become tables keyed by name, arrays tables indexed from 1, numbers Lua
-- numbers, null nil. Raises on text that is not one whole JSON value.
local byte, char, find, sub = string.byte, string.char, string.find, string.sub
local floor = math.floor

local ESCAPES = { ['"'] = '"', ["\\"] = "\\", ["/"] = "/", b = "\b", f = "\f", n = "\n", r = "\r", t = "\t" }

local function fail(text, at, what)
  error(("JSON: %s at byte %d"):format(what, at), 0)
end

local function skip(text, at)
  return (find(text, "[^ \t\r\n]", at)) or #text + 1
end

local function utf8(code)
  if code < 0x80 then return char(code) end
  if code < 0x800 then return char(0xC0 + floor(code / 0x40), 0x80 + code % 0x40) end
  if code < 0x10000 then
    return char(0xE0 + floor(code / 0x1000), 0x80 + floor(code / 0x40) % 0x40, 0x80 + code % 0x40)
  end
  return char(0xF0 + floor(code / 0x40000), 0x80 + floor(code / 0x1000) % 0x40,
              0x80 + floor(code / 0x40) % 0x40, 0x80 + code % 0x40)
end

-- The string whose opening quote is at `at`, and the byte after its closing one.
local function decode_string(text, at)
  local parts, i = {}, at + 1
  while true do
    local stop = find(text, '["\\%z\1-\31]', i)
    if not stop then fail(text, at, "unterminated string") end
    parts[#parts + 1] = sub(text, i, stop - 1)
    local c = sub(text, stop, stop)
    if c == '"' then return table.concat(parts), stop + 1 end
    if c ~= "\\" then fail(text, stop, "control byte in a string") end
    local e = sub(text, stop + 1, stop + 1)
    if e == "u" then
      local hex = sub(text, stop + 2, stop + 5)
      if not find(hex, "^%x%x%x%x$") then fail(text, stop, "bad \\u escape") end
      local code = tonumber(hex, 16)
      i = stop + 6
      if code >= 0xD800 and code <= 0xDBFF then
        local low = find(text, "^\\u[Dd][C-Fc-f]%x%x", i) and tonumber(sub(text, i + 2, i + 5), 16)
        if not low then fail(text, stop, "lone surrogate") end
        code = 0x10000 + (code - 0xD800) * 0x400 + (low - 0xDC00)
        i = i + 6
      elseif code >= 0xDC00 and code <= 0xDFFF then
        fail(text, stop, "lone surrogate")
      end
      parts[#parts + 1] = utf8(code)
    elseif ESCAPES[e] then
      parts[#parts + 1] = ESCAPES[e]
      i = stop + 2
    else
      fail(text, stop, "bad escape")
    end
  end
end

local decode_value

local function decode_array(text, at)
  local out, n, i = {}, 0, skip(text, at + 1)
  if sub(text, i, i) == "]" then return out, i + 1 end
  while true do
    local v
    v, i = decode_value(text, i)
    n = n + 1
    out[n] = v
    i = skip(text, i)
    local c = sub(text, i, i)
    if c == "]" then return out, i + 1 end
    if c ~= "," then fail(text, i, "',' or ']' expected") end
    i = skip(text, i + 1)
  end
end

local function decode_object(text, at)
  local out, i = {}, skip(text, at + 1)
  if sub(text, i, i) == "}" then return out, i + 1 end
  while true do
    if sub(text, i, i) ~= '"' then fail(text, i, "member name expected") end
    local key
    key, i = decode_string(text, i)
    i = skip(text, i)
    if sub(text, i, i) ~= ":" then fail(text, i, "':' expected") end
    out[key], i = decode_value(text, skip(text, i + 1))
    i = skip(text, i)
    local c = sub(text, i, i)
    if c == "}" then return out, i + 1 end
    if c ~= "," then fail(text, i, "',' or '}' expected") end
    i = skip(text, i + 1)
  end
end

-- -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][-+]?[0-9]+)?
local function decode_number(text, at)
  local i = at
  if byte(text, i) == 0x2D then i = i + 1 end
  local whole = text:match("^0", i) or text:match("^[1-9]%d*", i)
  if not whole then fail(text, at, "bad number") end
  i = i + #whole
  local fraction = text:match("^%.%d+", i)
  if fraction then i = i + #fraction end
  local exponent = text:match("^[eE][-+]?%d+", i)
  if exponent then i = i + #exponent end
  return tonumber(sub(text, at, i - 1)), i
end

local LITERALS = { ["true"] = true, ["false"] = false }

-- The value starting at `at` (no space before it), and the byte after it.
function decode_value(text, at)
  local c = byte(text, at)
  if c == 0x22 then return decode_string(text, at) end
  if c == 0x7B then return decode_object(text, at) end
  if c == 0x5B then return decode_array(text, at) end
  if c == 0x2D or (c and c >= 0x30 and c <= 0x39) then return decode_number(text, at) end
  for word, value in pairs(LITERALS) do
    if sub(text, at, at + #word - 1) == word then return value, at + #word end
  end
  if sub(text, at, at + 3) == "null" then return nil, at + 4 end
  fail(text, at, "value expected")
end

return function(text)
  local value, at = decode_value(text, skip(text, 1))
  if skip(text, at) <= #text then fail(text, at, "text after the value") end
  return value
end
