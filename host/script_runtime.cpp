#include "host/script_runtime.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include <cJSON.h>
#include <lua.hpp>

#include "script/core_module.h"
#include "script/discovery_globals.h"
#include "script/error_value.h"
#include "script/json_table.h"

namespace {

// Steps that only fail when memory runs out; run protected so that even then
// the state reports an error instead of panicking. Argument: the server's
// identity as a light userdata.
int PrepareState(lua_State* L) {
  SetServerIdentity(L, static_cast<const SServerIdentity*>(lua_touserdata(L, 1)));
  luaL_openlibs(L);
  RegisterDiscoveryGlobals(L);
  luaL_getsubtable(L, LUA_REGISTRYINDEX, "_PRELOAD");
  lua_pushcfunction(L, OpenCoreModule);
  lua_setfield(L, -2, "qxhost.core.core");
  lua_pop(L, 1);
  return 0;
}

// Every push may run a collection step, and a script's finaliser may raise
// in it, so the values for the two calls are pushed inside them too: nothing
// here can raise outside a protected call.
int RequireModule(lua_State* L) {
  lua_getglobal(L, "require");
  lua_pushstring(L, "qxhost.core");
  lua_call(L, 1, 1);
  return 1;
}

struct SServerArguments {
  std::string_view m_name;
  std::uint16_t m_port;
  const cJSON* m_config;  // owned by the caller of the protected call, so a raise leaks nothing
  const SWorkerPlace* m_place;
};

// Arguments: the module's value and the server's arguments as a light userdata.
// A two-argument module function ignores the third.
int CallModule(lua_State* L) {
  const auto* arguments = static_cast<const SServerArguments*>(lua_touserdata(L, 2));
  lua_settop(L, 1);
  lua_pushlstring(L, arguments->m_name.data(), arguments->m_name.size());
  lua_pushinteger(L, arguments->m_port);
  lua_createtable(L, 0, 4);
  if (arguments->m_config)
    PushJsonValue(L, arguments->m_config);
  else
    lua_newtable(L);
  lua_setfield(L, -2, "config");
  lua_pushinteger(L, lua_Integer(arguments->m_place->worker));
  lua_setfield(L, -2, "worker");
  lua_pushinteger(L, lua_Integer(arguments->m_place->workers));
  lua_setfield(L, -2, "workers");
  lua_pushinteger(L, lua_Integer(arguments->m_place->generation));
  lua_setfield(L, -2, "generation");
  lua_call(L, 3, 0);
  return 0;
}

}  // namespace

bool RunServerScript(lua_State* L, const SServerIdentity& server, std::uint16_t port, const std::string& configJson,
                     const SScriptEnding& ending, const SWorkerPlace& place) {
  // Parsed here, out of reach of any Lua error, and freed after the call.
  const std::unique_ptr<cJSON, void (*)(cJSON*)> config(cJSON_Parse(configJson.c_str()), cJSON_Delete);
  lua_pushcfunction(L, PrepareState);
  lua_pushlightuserdata(L, const_cast<SServerIdentity*>(&server));
  bool ok = lua_pcall(L, 1, 0, 0) == LUA_OK;
  if (ok) {
    lua_pushcfunction(L, RequireModule);
    ok = lua_pcall(L, 0, 1, 0) == LUA_OK;
  }
  if (ok) {
    SServerArguments arguments{server.name, port, config.get(), &place};
    lua_pushcfunction(L, CallModule);
    lua_insert(L, -2);
    lua_pushlightuserdata(L, &arguments);
    ok = lua_pcall(L, 2, 0, 0) == LUA_OK;
  }
  if (!ok && ending.stopRequested && ending.stopRequested->load(std::memory_order_acquire) &&
      lua_type(L, -1) == LUA_TSTRING && std::strcmp(lua_tostring(L, -1), kStoppingMessage) == 0)
    ok = true;
  if (!ok) {
    // Held across the calls, so that no other thread's line comes between.
    flockfile(stdout);
    if (ending.reloadUntilPolled && !ending.reloadUntilPolled->load(std::memory_order_acquire))
      std::fputs("reload: ", stdout);
    try {
      std::fputs(ServerReportPrefix(server).c_str(), stdout);
    } catch (...) {
      // Out of memory: the error alone.
    }
    PrintErrorValue(L, true);
    funlockfile(stdout);
  }
  lua_close(L);
  return ok;
}
