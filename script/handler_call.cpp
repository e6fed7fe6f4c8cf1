// Where the engine enters Lua: one protected call that runs the handler and
// turns its result into the response body.
#include <lua.hpp>

#include <string_view>

#include "http/exchange.h"
#include "script/error_value.h"
#include "script/server_handle.h"

namespace {

// Runs protected, so that an error in the handler and one in the result's
// __tostring are caught alike. Argument: the handle; result: the body text.
int CallHandler(lua_State* L) {
  auto* h = static_cast<ServerHandle*>(lua_touserdata(L, 1));
  lua_rawgeti(L, LUA_REGISTRYINDEX, h->handlerRef);
  PushRequestObject(L, *h);
  lua_call(L, 1, 1);
  // Lua 5.2 hands back whatever __tostring returned; only text can be a body.
  if (!luaL_tolstring(L, -1, nullptr)) return luaL_error(L, "'__tostring' must return a string");
  return 1;
}

}  // namespace

void HandleRequest(CExchange& exchange) noexcept {
  auto* h = static_cast<ServerHandle*>(exchange.ServerParam());
  lua_State* L = h->state;
  CExchange* outer = h->exchange;
  h->exchange = &exchange;
  const int top = lua_gettop(L);
  std::string_view body;
  bool failed = true;
  if (lua_checkstack(L, 4)) {
    lua_pushcfunction(L, CallHandler);
    lua_pushlightuserdata(L, h);
    if (lua_pcall(L, 1, 1, 0) == LUA_OK) {
      std::size_t length = 0;
      if (const char* text = lua_tolstring(L, -1, &length)) body = std::string_view(text, length);
      failed = false;
    } else {
      PrintErrorValue(L, true);
    }
  }
  // The body is queued before the result leaves the stack.
  if (failed) exchange.Fail();
  exchange.Answer(body);
  lua_settop(L, top);
  h->exchange = outer;
}
