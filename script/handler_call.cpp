// Where the engine enters Lua: one protected call that runs the handler and
// turns its result into the response body.
#include <lua.hpp>

#include <string_view>

#include "http/exchange.h"
#include "http/response_writer.h"
#include "script/error_value.h"
#include "script/server_handle.h"

namespace {

// Runs protected, so that an error in the handler, one in the result's
// __tostring and a failure to reference the result are caught alike.
// Argument: the handle; results: the body text, and the registry reference
// that keeps a large body alive while the engine writes it from where it
// lies (nil for a small one, which is copied).
int CallHandler(lua_State* L) {
  auto* h = static_cast<ServerHandle*>(lua_touserdata(L, 1));
  lua_rawgeti(L, LUA_REGISTRYINDEX, h->handlerRef);
  PushRequestObject(L, *h);
  lua_call(L, 1, 1);
  // A string is the body as it stands. Otherwise Lua 5.2 hands back
  // whatever __tostring returned; only text can be a body.
  if (lua_type(L, -1) != LUA_TSTRING && !luaL_tolstring(L, -1, nullptr))
    return luaL_error(L, "'__tostring' must return a string");
  if (lua_rawlen(L, -1) >= kHeldBodyBytes) {
    lua_pushvalue(L, -1);
    lua_pushinteger(L, luaL_ref(L, LUA_REGISTRYINDEX));
  } else {
    lua_pushnil(L);
  }
  return 2;
}

}  // namespace

void HandleRequest(CExchange& exchange) noexcept {
  auto* h = static_cast<ServerHandle*>(exchange.ServerParam());
  lua_State* L = h->state;
  CExchange* outer = h->exchange;
  h->exchange = &exchange;
  const int top = lua_gettop(L);
  std::string_view body;
  SAnswerBytes bytes;
  bool failed = true;
  if (lua_checkstack(L, 4)) {
    lua_pushcfunction(L, CallHandler);
    lua_pushlightuserdata(L, h);
    if (lua_pcall(L, 1, 2, 0) == LUA_OK) {
      std::size_t length = 0;
      if (const char* text = lua_tolstring(L, -2, &length)) body = std::string_view(text, length);
      if (lua_type(L, -1) == LUA_TNUMBER) bytes.token = int(lua_tointeger(L, -1));
      bytes.isContent = h->content && body.data() == h->content && body.size() == h->contentLength;
      failed = false;
    } else {
      PrintErrorValue(L, true);
    }
  }
  // The body is queued, or its reference taken, before the result leaves the stack.
  if (failed) exchange.Fail();
  exchange.Answer(body, bytes);
  ForgetContent(L, *h);
  lua_settop(L, top);
  h->exchange = outer;
}

// No Lua error can come of it: the reference's slot exists, and freeing it
// allocates nothing.
void ReleaseBody(void* serverParam, int token) noexcept {
  auto* h = static_cast<ServerHandle*>(serverParam);
  luaL_unref(h->state, LUA_REGISTRYINDEX, token);
}
