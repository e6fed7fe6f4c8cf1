#include "script/server_handle.h"

#include <lua.hpp>

namespace {

constexpr char kLiveKey[] = "qxhost.core.live";

bool IsLive(lua_State* L, void* p) {
  lua_getfield(L, LUA_REGISTRYINDEX, kLiveKey);
  lua_pushlightuserdata(L, p);
  lua_rawget(L, -2);
  const bool live = lua_toboolean(L, -1);
  lua_pop(L, 2);
  return live;
}

}  // namespace

void CreateLiveRecord(lua_State* L) {
  lua_getfield(L, LUA_REGISTRYINDEX, kLiveKey);
  const bool have = lua_istable(L, -1);
  lua_pop(L, 1);
  if (have) return;
  lua_newtable(L);
  lua_setfield(L, LUA_REGISTRYINDEX, kLiveKey);
}

void SetHandleLive(lua_State* L, ServerHandle* h, bool live) {
  lua_getfield(L, LUA_REGISTRYINDEX, kLiveKey);
  lua_pushlightuserdata(L, h);
  if (live)
    lua_pushboolean(L, 1);
  else
    lua_pushnil(L);
  lua_rawset(L, -3);
  lua_pop(L, 1);
}

// Lua gives every light userdata of a state the one metatable, so passing the
// metatable check says nothing about what the pointer points at: only the
// live record does.
ServerHandle* CheckServer(lua_State* L) {
  void* p = luaL_checkudata(L, 1, kServerMetatable);
  return IsLive(L, p) ? static_cast<ServerHandle*>(p) : nullptr;
}
