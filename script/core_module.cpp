// The native module "qxhost.core.core": HTTP servers for scripts.
#include "script/core_module.h"

#include <cstring>
#include <memory>

#include <lua.hpp>

#include "http/engine_server.h"
#include "http/response_writer.h"
#include "script/server_handle.h"

namespace {

constexpr int kPollWaitMs = 10;

// The connection a request call acts on, or nullptr when no request of this
// server is being handled: such calls do nothing.
SConnection* CurrentConnection(const ServerHandle* h) { return h ? h->connection : nullptr; }

// The options table's "websocket" field; read before anything exists that a
// raise from a metamethod could leak.
bool WantsWebSocket(lua_State* L) {
  if (lua_isnoneornil(L, 3)) return false;
  luaL_checktype(L, 3, LUA_TTABLE);
  lua_getfield(L, 3, "websocket");
  const bool on = lua_isboolean(L, -1) && lua_toboolean(L, -1);
  lua_pop(L, 1);
  return on;
}

int Create(lua_State* L) {
  const char* text = luaL_checklstring(L, 1, nullptr);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  const bool webSocket = WantsWebSocket(L);
  // The object exists, finaliser and all, before the engine server does, so
  // a raise from here on leaves nothing behind once it is collected.
  auto* h = static_cast<ServerHandle*>(lua_newuserdata(L, sizeof(ServerHandle)));
  *h = ServerHandle{nullptr, nullptr, L, LUA_NOREF};
  luaL_setmetatable(L, kServerMetatable);
  SetHandleLive(L, h, true);
  lua_pushvalue(L, 2);
  h->handlerRef = luaL_ref(L, LUA_REGISTRYINDEX);
  const char* error = nullptr;
  try {
    auto server = std::make_unique<CEngineServer>(h, HandleEngineEvent);
    if (webSocket) server->EnableWebSocket();
    error = server->SetListeningPort(text);
    if (!error) h->server = server.release();
  } catch (...) {
    error = "not enough memory for";
  }
  if (error) return luaL_error(L, "%s %s", error, text);
  return 1;
}

int Poll(lua_State* L) {
  ServerHandle* h = CheckServer(L);
  if (!h || !h->server) return 0;
  if (h->server->InPass()) return luaL_error(L, "poll: the server is handling a request; poll it after its handler returns");
  // The handler runs on the thread that polls: that one is alive and running,
  // whichever coroutine made the server.
  h->state = L;
  h->server->RunPass(kPollWaitMs);
  return 0;
}

int Header(lua_State* L) {
  ServerHandle* h = CheckServer(L);
  const char* name = luaL_checkstring(L, 2);
  const char* value = luaL_checkstring(L, 3);
  if (SConnection* c = CurrentConnection(h)) {
    try {
      SendHeader(*c, name, value);
    } catch (...) {
    }
  }
  return 0;
}

void SendStatusCode(ServerHandle* h, lua_Integer code) {
  if (SConnection* c = CurrentConnection(h)) {
    try {
      SendStatus(*c, int(code));
    } catch (...) {
    }
  }
}

int SetStatus(lua_State* L) {
  ServerHandle* h = CheckServer(L);
  SendStatusCode(h, luaL_checkinteger(L, 2));
  return 0;
}

int Push(lua_State* L) {
  ServerHandle* h = CheckServer(L);
  std::size_t length = 0;
  const char* text = luaL_checklstring(L, 2, &length);
  std::size_t count = 0;
  if (h && h->server) {
    try {
      count = h->server->Push(text, length);
    } catch (...) {
      // Out of memory: the connections queued so far keep their frame.
    }
  }
  lua_pushinteger(L, lua_Integer(count));
  return 1;
}

bool KeyIs(const char* key, std::size_t len, const char* name) {
  return len == std::strlen(name) && std::memcmp(key, name, len) == 0;
}

int Index(lua_State* L) {
  ServerHandle* h = CheckServer(L);
  std::size_t len = 0;
  const char* key = lua_tolstring(L, 2, &len);
  if (!key) return 0;
  if (KeyIs(key, len, "poll")) {
    lua_pushcfunction(L, Poll);
  } else if (KeyIs(key, len, "header")) {
    lua_pushcfunction(L, Header);
  } else if (KeyIs(key, len, "set_status")) {
    lua_pushcfunction(L, SetStatus);
  } else if (KeyIs(key, len, "push")) {
    lua_pushcfunction(L, Push);
  } else if (!CurrentConnection(h) || !PushRequestProperty(L, *h, key, len)) {
    lua_pushnil(L);
  }
  return 1;
}

int NewIndex(lua_State* L) {
  ServerHandle* h = CheckServer(L);
  std::size_t len = 0;
  const char* key = lua_tolstring(L, 2, &len);
  if (key && KeyIs(key, len, "status")) SendStatusCode(h, luaL_checkinteger(L, 3));
  return 0;
}

int Collect(lua_State* L) {
  // Only the server object owns the engine server; a request object passed
  // here by hand is left alone.
  if (lua_type(L, 1) != LUA_TUSERDATA) return 0;
  ServerHandle* h = CheckServer(L);
  if (!h) return 0;
  if (h->server) {
    // Called by hand from inside one of its own passes: the collector will come back.
    if (h->server->InPass()) return 0;
    h->state = L;
    delete h->server;  // runs the last pass, which may still call the handler
    h->server = nullptr;
  }
  luaL_unref(L, LUA_REGISTRYINDEX, h->handlerRef);
  h->handlerRef = LUA_NOREF;
  SetHandleLive(L, h, false);
  return 0;
}

const luaL_Reg kModuleFunctions[] = {
    {"create", Create},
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
  luaL_newmetatable(L, kServerMetatable);
  luaL_setfuncs(L, kServerMethods, 0);
  lua_pop(L, 1);
  CreateLiveRecord(L);
  luaL_newlib(L, kModuleFunctions);
  return 1;
}
