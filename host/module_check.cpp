/*
 * Runs the module search under lua_pcall in a throwaway state, so a searcher's error, such as one
 * from compiling, becomes a printed report and a false result.
 */
#include "host/module_check.h"

#include <cstdio>

#include <lua.hpp>

#include "script/error_value.h"
#include "script/server_identity.h"

namespace {

constexpr const char* kModule = "qxhost.core";

// require's search, with its error text, stopping where require would call
// the loader. Every step can only raise inside this protected call.
int FindLoader(lua_State* L) {
  luaL_openlibs(L);
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "searchers");
  const int searchers = lua_gettop(L);
  // The buffer may keep a value of its own on the stack, so each round must leave the stack level
  // and the table is read by absolute index.
  luaL_Buffer notFound;
  luaL_buffinit(L, &notFound);
  for (int i = 1;; ++i) {
    lua_rawgeti(L, searchers, i);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      luaL_pushresult(&notFound);
      return luaL_error(L, "module '%s' not found:%s", kModule, lua_tostring(L, -1));
    }
    lua_pushstring(L, kModule);
    lua_call(L, 1, 2);
    if (lua_isfunction(L, -2)) return 0;
    if (lua_isstring(L, -2)) {
      // Two results were asked for: dropping the upper one leaves the message on top, where
      // luaL_addvalue takes it.
      lua_pop(L, 1);
      luaL_addvalue(&notFound);
    } else {
      lua_pop(L, 2);
    }
  }
}

}  // namespace

bool CheckServerModule(std::string_view name) {
  const std::string prefix = ServerReportPrefix(name);
  lua_State* L = luaL_newstate();
  if (!L) {
    std::printf("%scannot create a script state (out of memory)\n", prefix.c_str());
    return false;
  }
  lua_pushcfunction(L, FindLoader);
  const bool ok = lua_pcall(L, 0, 0, 0) == LUA_OK;
  if (!ok) {
    std::fputs(prefix.c_str(), stdout);
    PrintErrorValue(L, true);
  }
  // Only after printing, since the error value lives in the state.
  lua_close(L);
  return ok;
}
