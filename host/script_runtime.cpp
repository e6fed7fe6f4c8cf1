#include "host/script_runtime.h"

#include <lua.hpp>

#include "script/core_module.h"
#include "script/discovery_globals.h"
#include "script/error_value.h"

namespace {

// Steps that only fail when memory runs out; run protected so that even then
// the state reports an error instead of panicking.
int PrepareState(lua_State* L) {
  luaL_openlibs(L);
  RegisterDiscoveryGlobals(L);
  luaL_getsubtable(L, LUA_REGISTRYINDEX, "_PRELOAD");
  lua_pushcfunction(L, OpenCoreModule);
  lua_setfield(L, -2, "qxhost.core.core");
  lua_pop(L, 1);
  return 0;
}

}  // namespace

bool RunServerScript(lua_State* L, const char* name, std::uint16_t port) {
  lua_pushcfunction(L, PrepareState);
  bool ok = lua_pcall(L, 0, 0, 0) == LUA_OK;
  if (ok) {
    lua_getglobal(L, "require");
    lua_pushstring(L, "qxhost.core");
    ok = lua_pcall(L, 1, 1, 0) == LUA_OK;
  }
  if (ok) {
    lua_pushstring(L, name);
    lua_pushinteger(L, port);
    ok = lua_pcall(L, 2, 0, 0) == LUA_OK;
  }
  if (!ok) PrintErrorValue(L, false);
  lua_close(L);
  return ok;
}
