#include "script/discovery_globals.h"

#include <lua.hpp>

#include "discovery/globals.h"

namespace {

// Without a device finder every discovery function does nothing.
int CanEveryoneHearMe(lua_State*) { return 0; }
int GetHearMeDevicesJson(lua_State*) { return 0; }
int HelloEveryOne(lua_State*) { return 0; }

}  // namespace

void RegisterDiscoveryGlobals(lua_State* L) {
  lua_register(L, "canEveroneHearMe", CanEveryoneHearMe);
  lua_register(L, "getHearMeDevicesJSON", GetHearMeDevicesJson);
  lua_register(L, "helloEveryOne", HelloEveryOne);
}
