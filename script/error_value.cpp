/*
 * Turns the Lua value on top of the stack into text, for standard output or a caller's string, and
 * leaves it there; what is neither string nor number is described by its type.
 */
#include "script/error_value.h"

#include <cstdio>
#include <string_view>

#include <lua.hpp>

#include "http/log_text.h"

void PrintErrorValue(lua_State* L, bool lineEnd) {
  const char* end = lineEnd ? "\n" : "";
  // Switching on the real type keeps lua_tostring away from numbers, which it would convert in
  // place on the stack.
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

void AppendErrorText(std::string& out, lua_State* L) {
  char text[64];
  switch (lua_type(L, -1)) {
    case LUA_TSTRING: {
      std::size_t length = 0;
      const char* s = lua_tolstring(L, -1, &length);
      // The length goes along, so the view also covers bytes after an embedded zero.
      AppendReportText(out, std::string_view(s, length));
      return;
    }
    case LUA_TNUMBER:
      std::snprintf(text, sizeof text, LUA_NUMBER_FMT, lua_tonumber(L, -1));
      break;
    default:
      std::snprintf(text, sizeof text, "(error object is a %s value)", luaL_typename(L, -1));
  }
  out.append(text);
}
