#include "script/core_module.h"

#include <lua.hpp>

int OpenCoreModule(lua_State* L) {
  lua_newtable(L);
  return 1;
}
