#include "script/error_value.h"

#include <cstdio>

#include <lua.hpp>

void PrintErrorValue(lua_State* L, bool lineEnd) {
  const char* end = lineEnd ? "\n" : "";
  switch (lua_type(L, -1)) {
    case LUA_TSTRING:
      std::printf("%s%s", lua_tostring(L, -1), end);
      break;
    case LUA_TNUMBER:
      std::printf(LUA_NUMBER_FMT "%s", lua_tonumber(L, -1), end);
      break;
    default:
      std::printf("(error object is a %s value)%s", luaL_typename(L, -1), end);
  }
}
