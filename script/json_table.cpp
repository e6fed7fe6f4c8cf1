/*
 * Walks a parsed cJSON tree and leaves one matching Lua value on the stack.
 */
#include "script/json_table.h"

#include <cmath>

#include <cJSON.h>
#include <lua.hpp>

namespace {

constexpr double kLargestExactInteger = 9007199254740992.0;  // 2^53

void PushNumber(lua_State* L, double v) {
  // The range test also keeps the cast defined: 3.0 becomes the integer 3, while 1e300 stays a
  // float.
  if (std::floor(v) == v && std::fabs(v) <= kLargestExactInteger)
    lua_pushinteger(L, static_cast<lua_Integer>(v));
  else
    lua_pushnumber(L, v);
}

}  // namespace

void PushJsonValue(lua_State* L, const cJSON* item) {
  // The tables of the outer levels stay on the stack during the recursion, so each level asks for
  // room anew.
  luaL_checkstack(L, 3, "configuration nested too deeply");
  if (cJSON_IsObject(item) || cJSON_IsArray(item)) {
    const bool array = cJSON_IsArray(item);
    lua_newtable(L);
    int index = 0;
    for (const cJSON* child = item->child; child; child = child->next) {
      ++index;
      // The index has already moved on, so [1,null,3] sets t[1] and t[3] and leaves t[2] nil.
      if (cJSON_IsNull(child)) continue;
      PushJsonValue(L, child);
      if (array)
        lua_rawseti(L, -2, index);
      else
        lua_setfield(L, -2, child->string);
    }
  } else if (cJSON_IsString(item)) {
    lua_pushstring(L, item->valuestring);
  } else if (cJSON_IsNumber(item)) {
    PushNumber(L, item->valuedouble);
  } else if (cJSON_IsBool(item)) {
    lua_pushboolean(L, cJSON_IsTrue(item));
  } else {
    lua_pushnil(L);
  }
}
