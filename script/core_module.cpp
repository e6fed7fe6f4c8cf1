// The native module "qxhost.core.core": HTTP servers for scripts.
#include "script/core_module.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <lua.hpp>

#include "http/engine_server.h"
#include "http/exchange.h"
#include "http/http_token.h"
#include "http/limits.h"
#include "http/reason_phrase.h"
#include "http/response_writer.h"
#include "script/server_handle.h"
#include "script/server_identity.h"
#include "script/server_stats.h"
#include "script/shared_dict_face.h"
#include "script/tls_options.h"

namespace {

constexpr int kPollWaitMs = 10;

// The exchange a request call acts on, or nullptr when no request of this
// server is being handled: such calls do nothing.
CExchange* CurrentExchange(const SServerHandle* h) { return h ? h->exchange : nullptr; }

struct SServerOptions {
  bool webSocket = false;
  long keepAliveMs = 0;  // 0: one request per connection
  std::size_t maxBody = kMaxBodyBytes;
};

// "max_body": the body cap in bytes, an integer from 0 to 1 GiB.
std::size_t MaxBodyOption(lua_State* L) {
  lua_getfield(L, 3, "max_body");
  std::size_t bytes = kMaxBodyBytes;
  bool valid = lua_isnil(L, -1);
  if (lua_type(L, -1) == LUA_TNUMBER) {
    const lua_Number n = lua_tonumber(L, -1);
    valid = n >= 0 && n <= lua_Number(kMaxBodyCap) && n == lua_Number(static_cast<long long>(n));
    if (valid) bytes = std::size_t(n);
  }
  lua_pop(L, 1);
  if (!valid) luaL_argerror(L, 3, "max_body must be 0 to 1073741824 bytes");
  return bytes;
}

constexpr lua_Integer kMinKeepAliveSeconds = 1;
constexpr lua_Integer kMaxKeepAliveSeconds = 3600;

// "keep_alive": true for the default idle time, or the idle seconds, 1 to 3600.
long KeepAliveOption(lua_State* L) {
  lua_getfield(L, 3, "keep_alive");
  long ms = 0;
  bool valid = true;
  if (lua_isboolean(L, -1)) {
    ms = lua_toboolean(L, -1) ? kDefaultKeepAliveMs : 0;
  } else if (lua_type(L, -1) == LUA_TNUMBER) {
    int isInteger = 0;
    const lua_Integer seconds = lua_tointegerx(L, -1, &isInteger);
    const lua_Number exact = lua_tonumber(L, -1);
    valid = isInteger && lua_Number(seconds) == exact && seconds >= kMinKeepAliveSeconds &&
            seconds <= kMaxKeepAliveSeconds;
    ms = valid ? long(seconds) * 1000 : 0;
  } else {
    valid = lua_isnil(L, -1);
  }
  lua_pop(L, 1);
  if (!valid) luaL_argerror(L, 3, "keep_alive must be true, false or 1 to 3600 seconds");
  return ms;
}

// Index of the validated "protocols" list (or nil) on create's stack, and
// of the validated "tls" table (or nil).
constexpr int kProtocolsIndex = 4;
constexpr int kTlsIndex = 5;

// Whether the table at index t is a sequence of protocol names: tokens, as
// Sec-WebSocket-Protocol carries them, and nothing else. Raw reads only.
bool IsProtocolList(lua_State* L, int t) {
  const std::size_t n = lua_rawlen(L, t);
  for (std::size_t i = 1; i <= n; ++i) {
    lua_rawgeti(L, t, int(i));
    std::size_t length = 0;
    const char* name = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &length) : nullptr;
    const bool valid = name && IsToken(std::string_view(name, length));
    lua_pop(L, 1);
    if (!valid) return false;
  }
  std::size_t keys = 0;
  lua_pushnil(L);
  while (lua_next(L, t)) {
    ++keys;
    lua_pop(L, 1);
  }
  return keys == n;
}

// "protocols": the WebSocket subprotocols the server speaks, in its order.
// Checked here and left at kProtocolsIndex, so that Create copies the names
// once nothing can raise any more.
void ProtocolsOption(lua_State* L) {
  lua_getfield(L, 3, "protocols");
  const bool valid = lua_isnil(L, -1) || (lua_istable(L, -1) && IsProtocolList(L, lua_gettop(L)));
  if (!valid) luaL_argerror(L, 3, "protocols must be a list of protocol names");
  lua_replace(L, kProtocolsIndex);
}

// The names of a list that ProtocolsOption checked; reads raw, raises nothing.
// May throw std::bad_alloc.
std::vector<std::string> ProtocolNames(lua_State* L) {
  std::vector<std::string> names;
  if (!lua_istable(L, kProtocolsIndex)) return names;
  const std::size_t n = lua_rawlen(L, kProtocolsIndex);
  names.reserve(n);
  for (std::size_t i = 1; i <= n; ++i) {
    lua_rawgeti(L, kProtocolsIndex, int(i));
    std::size_t length = 0;
    const char* name = lua_tolstring(L, -1, &length);
    lua_pop(L, 1);
    names.emplace_back(name, length);
  }
  return names;
}

// The options table; read before anything exists that a raise from a
// metamethod could leak.
SServerOptions ReadOptions(lua_State* L) {
  SServerOptions o;
  lua_settop(L, kTlsIndex);  // the options at 3 (or nil), the protocols at 4, tls at 5
  if (lua_isnil(L, 3)) return o;
  luaL_checktype(L, 3, LUA_TTABLE);
  lua_getfield(L, 3, "websocket");
  o.webSocket = lua_isboolean(L, -1) && lua_toboolean(L, -1);
  lua_pop(L, 1);
  o.keepAliveMs = KeepAliveOption(L);
  o.maxBody = MaxBodyOption(L);
  ProtocolsOption(L);
  CheckTlsOption(L, kTlsIndex);
  return o;
}

int Create(lua_State* L) {
  const char* text = luaL_checklstring(L, 1, nullptr);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  const SServerOptions options = ReadOptions(L);
  const SServerIdentity* identity = FindServerIdentity(L);
  // The object exists, finaliser and all, before the engine server does, so
  // a raise from here on leaves nothing behind once it is collected.
  auto* h = static_cast<SServerHandle*>(lua_newuserdata(L, sizeof(SServerHandle)));
  *h = SServerHandle{nullptr, nullptr, L, LUA_NOREF, 0, 0, false, false};
  PushServerMetatable(L);
  lua_setmetatable(L, -2);
  RecordServer(L, h);
  lua_pushvalue(L, 2);
  h->handlerRef = luaL_ref(L, LUA_REGISTRYINDEX);
  const char* error = nullptr;
  // A TLS file's failure, copied out of the strings that made it before
  // anything raises.
  char tlsError[512] = {};
  try {
    auto server = std::make_unique<CEngineServer>(h, HandleRequest);
    if (lua_istable(L, kTlsIndex)) {
      STlsSettings settings;
      ReadTlsSettings(L, kTlsIndex, &settings);
      settings.scope = text;
      std::string why;
      std::shared_ptr<const CTlsContext> context = CTlsContext::Make(settings, &why);
      if (!context) {
        std::snprintf(tlsError, sizeof tlsError, "%s", why.c_str());
        error = tlsError;
      }
      server->EnableTls(std::move(context));
    }
    server->SetBodyRelease(ReleaseBody);
    if (options.webSocket) {
      server->EnableWebSocket();
      server->SetWebSocketProtocols(ProtocolNames(L));
    }
    if (options.keepAliveMs) server->EnableKeepAlive(options.keepAliveMs);
    server->SetMaxBody(options.maxBody);
    if (identity && identity->accessLog) server->EnableAccessLog(stdout);
    if (!error) error = server->SetListeningPort(text);
    if (!error) h->server = server.release();
  } catch (...) {
    error = "not enough memory for";
  }
  // The message is the whole error: no position of the caller in front.
  if (error == tlsError) {
    lua_pushstring(L, tlsError);
    return lua_error(L);
  }
  if (error) {
    lua_pushfstring(L, "%s %s", error, text);
    return lua_error(L);
  }
  return 1;
}

// What a collection does, for close too: the engine server goes at once,
// writing what was answered and running no handler; the object then stands
// for nothing, and its request object with it. Not inside its own pass.
void CloseServer(lua_State* L, SServerHandle* h) {
  if (h->closed) return;
  h->closed = true;
  h->closeAfterPass = false;
  if (h->server) {
    // Bodies still being written are let go through this thread, alive now;
    // the one that last polled may be a coroutine collected since.
    h->state = L;
    delete h->server;  // writes what was answered; runs no handler
    h->server = nullptr;
  }
  luaL_unref(L, LUA_REGISTRYINDEX, h->handlerRef);
  h->handlerRef = LUA_NOREF;
  h->exchange = nullptr;
  ForgetServer(L, h);
}

// Only through the server object: it is argument 1 for the whole pass, so
// the collector cannot take the server while its pass runs. A request
// object does not hold its server.
int Poll(lua_State* L) {
  SServerHandle* h = CheckServer(L);
  if (IsRequestObject(L) || !h || !h->server) return 0;
  if (h->server->InPass()) return luaL_error(L, "poll: the server is handling a request; poll it after its handler returns");
  // The handler runs on the thread that polls: that one is alive and running,
  // whichever coroutine made the server.
  h->state = L;
  SetRequestMetatable(L);
  // The handler stays on this frame for the pass, and every request of the
  // pass finds its room above it: each leaves the stack as it found it.
  if (!lua_checkstack(L, 1 + kHandlerCallSlots)) return luaL_error(L, "poll: no stack room for the handler");
  lua_rawgeti(L, LUA_REGISTRYINDEX, h->handlerRef);
  h->handlerSlot = lua_gettop(L);
  h->server->RunPass(kPollWaitMs);
  h->handlerSlot = 0;
  if (h->closeAfterPass) {
    CloseServer(L, h);
    return 0;
  }
  if (h->server->Stopped()) {
    lua_pushstring(L, kStoppingMessage);  // no position: the message is exact
    return lua_error(L);
  }
  return 0;
}

int Header(lua_State* L) {
  SServerHandle* h = CheckServer(L);
  std::size_t nameLength = 0, valueLength = 0;
  const char* name = luaL_checklstring(L, 2, &nameLength);
  const char* value = luaL_checklstring(L, 3, &valueLength);
  const std::string_view n(name, nameLength), v(value, valueLength);
  // The bytes are not echoed: they may be whatever a client put in its request.
  if (!IsToken(n)) return luaL_error(L, "header: invalid header name");
  if (!IsHeaderValue(v)) return luaL_error(L, "header: invalid header value");
  if (CExchange* x = CurrentExchange(h)) {
    try {
      x->AddHeader(n, v);
    } catch (...) {
    }
  }
  return 0;
}

int CheckStatus(lua_State* L, int arg) {
  const lua_Integer code = luaL_checkinteger(L, arg);
  luaL_argcheck(L, code >= kMinStatus && code <= kMaxStatus, arg, "status must be 100 to 999");
  return int(code);
}

void SetStatusCode(SServerHandle* h, int code) {
  if (CExchange* x = CurrentExchange(h)) x->SetStatus(code);
}

int SetStatus(lua_State* L) {
  SServerHandle* h = CheckServer(L);
  SetStatusCode(h, CheckStatus(L, 2));
  return 0;
}

// push(data [, binary]): a true binary sends a binary frame; otherwise the
// frame is text when data is valid UTF-8, as a reply is.
int Push(lua_State* L) {
  // Read before CheckServer, which may push the server of a request object.
  const bool binary = lua_toboolean(L, 3);
  SServerHandle* h = CheckServer(L);
  std::size_t length = 0;
  const char* text = luaL_checklstring(L, 2, &length);
  if (!h || !h->server) {
    lua_pushinteger(L, 0);
    return 1;
  }
  // A large payload is sent from the string itself, kept alive by a
  // reference until the last connection has written it (ReleaseBody).
  SAnswerBytes bytes;
  if (length >= kHeldBodyBytes) {
    lua_pushvalue(L, 2);
    bytes.token = luaL_ref(L, LUA_REGISTRYINDEX);
  }
  std::size_t count = 0;
  // A reference let go during the push goes through this thread, running now.
  lua_State* const polling = h->state;
  h->state = L;
  try {
    count = h->server->Push(std::string_view(text, length), binary, bytes);
  } catch (...) {
    // Out of memory: the connections queued so far keep their frame.
  }
  h->state = polling;
  lua_pushinteger(L, lua_Integer(count));
  return 1;
}

// push_all(data [, binary]): push to every worker of this server, typed as a
// push is; returns how many workers took it. data is copied once for all.
int PushAll(lua_State* L) {
  const bool binary = lua_toboolean(L, 3);
  SServerHandle* h = CheckServer(L);
  std::size_t length = 0;
  const char* text = luaL_checklstring(L, 2, &length);
  std::size_t count = 0;
  if (h && h->server) {
    // A reference let go during the push goes through this thread, running now.
    lua_State* const polling = h->state;
    h->state = L;
    try {
      count = h->server->PushAll(std::string_view(text, length), binary);
    } catch (...) {
      // Out of memory for the message: no worker took it.
    }
    h->state = polling;
  }
  lua_pushinteger(L, lua_Integer(count));
  return 1;
}

// Through the server object only, as poll. Inside the server's own pass
// (one of its handlers, or a handler that pass runs nested) the server is
// not freed under the pass: it closes as the pass ends, before poll returns.
int Close(lua_State* L) {
  SServerHandle* h = CheckServer(L);
  if (IsRequestObject(L) || !h) return 0;
  if (h->server && h->server->InPass())
    h->closeAfterPass = true;
  else
    CloseServer(L, h);
  return 0;
}

// The listening address and port, or nil for a server that listens nowhere
// (made with "", closed, collected, or stopped).
int Address(lua_State* L) {
  SServerHandle* h = CheckServer(L);
  std::uint32_t ip = 0;
  std::uint16_t port = 0;
  if (!h || !h->server || !h->server->ListeningAddress(&ip, &port)) {
    lua_pushnil(L);
    return 1;
  }
  char text[48];
  FormatNetworkOrderIPv4(ip, text);
  lua_pushstring(L, text);
  lua_pushinteger(L, port);
  return 2;
}

bool KeyIs(const char* key, std::size_t len, const char* name) {
  return len == std::strlen(name) && std::memcmp(key, name, len) == 0;
}

int Index(lua_State* L) {
  SServerHandle* h = CheckServer(L);
  std::size_t len = 0;
  const char* key = lua_tolstring(L, 2, &len);
  if (!key) return 0;
  // A handler reads properties far more often than it calls methods: they
  // are looked for first (no name is both).
  if (CurrentExchange(h) && PushRequestProperty(L, *h, key, len)) return 1;
  if (KeyIs(key, len, "poll")) {
    lua_pushcfunction(L, Poll);
  } else if (KeyIs(key, len, "header")) {
    lua_pushcfunction(L, Header);
  } else if (KeyIs(key, len, "set_status")) {
    lua_pushcfunction(L, SetStatus);
  } else if (KeyIs(key, len, "push")) {
    lua_pushcfunction(L, Push);
  } else if (KeyIs(key, len, "push_all")) {
    lua_pushcfunction(L, PushAll);
  } else if (KeyIs(key, len, "address")) {
    lua_pushcfunction(L, Address);
  } else if (KeyIs(key, len, "close")) {
    lua_pushcfunction(L, Close);
  } else if (KeyIs(key, len, "stats")) {
    lua_pushcfunction(L, ServerStats);
  } else {
    lua_pushnil(L);
  }
  return 1;
}

int NewIndex(lua_State* L) {
  SServerHandle* h = CheckServer(L);
  std::size_t len = 0;
  const char* key = lua_tolstring(L, 2, &len);
  if (key && KeyIs(key, len, "status")) SetStatusCode(h, CheckStatus(L, 3));
  return 0;
}

int Collect(lua_State* L) {
  // Only the server object owns the engine server; a request object passed
  // here by hand is left alone.
  if (lua_type(L, 1) != LUA_TUSERDATA) return 0;
  SServerHandle* h = CheckServer(L);
  // Called by hand from inside one of its own passes: the collector will come back.
  if (h->server && h->server->InPass()) return 0;
  CloseServer(L, h);
  return 0;
}

const luaL_Reg kModuleFunctions[] = {
    {"create", Create},
    {"shared", OpenSharedDict},
    {nullptr, nullptr},
};

const luaL_Reg kServerMethods[] = {
    {"__gc", Collect},
    {"__index", Index},
    {"__newindex", NewIndex},
    {nullptr, nullptr},
};

}  // namespace

int OpenCoreModule(lua_State* L) {
  CreateServerMetatable(L, kServerMethods);
  CreateLiveRecord(L);
  CreateHeadersMetatable(L);
  luaL_newlib(L, kModuleFunctions);
  return 1;
}
