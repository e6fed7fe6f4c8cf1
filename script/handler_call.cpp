// Where the engine enters Lua: the handler runs in a protected call, and its
// result becomes the response body.
#include <lua.hpp>

#include <cstdio>
#include <string>
#include <string_view>

#include "http/exchange.h"
#include "http/log_text.h"
#include "http/response_writer.h"
#include "script/error_value.h"
#include "script/server_handle.h"
#include "script/server_identity.h"

namespace {

// The rare results, protected, so that an error in __tostring and a failure
// to reference the body are caught like the handler's own. Argument: the
// result; results: the body text, and the registry reference that keeps a
// large body alive while the engine writes it from where it lies (nil for a
// small one, which is copied).
int TakeResult(lua_State* L) {
  // Lua 5.2 hands back whatever __tostring returned; only text can be a body.
  if (lua_type(L, 1) != LUA_TSTRING && !luaL_tolstring(L, 1, nullptr))
    return luaL_error(L, "'__tostring' must return a string");
  if (lua_rawlen(L, -1) >= kHeldBodyBytes) {
    lua_pushvalue(L, -1);
    lua_pushinteger(L, luaL_ref(L, LUA_REGISTRYINDEX));
  } else {
    lua_pushnil(L);
  }
  return 2;
}

// Sets the body, and the token of its registry reference for a large one;
// false after an error, which is left on the stack. The body stays on it.
bool CallHandler(lua_State* L, const SServerHandle& h, std::string_view* body, SAnswerBytes* bytes) {
  // Nothing here can raise: the stack has room, and none of these allocates.
  // At most kHandlerCallSlots above the top: the handler and its argument,
  // then its result, TakeResult and the result again, then TakeResult's two.
  if (h.handlerSlot)
    lua_pushvalue(L, h.handlerSlot);
  else
    lua_rawgeti(L, LUA_REGISTRYINDEX, h.handlerRef);
  PushRequestObject(L, h);
  if (lua_pcall(L, 1, 1, 0) != LUA_OK) return false;
  std::size_t length = 0;
  // The common result, a short string, needs no second protected call.
  if (lua_type(L, -1) == LUA_TSTRING) {
    const char* text = lua_tolstring(L, -1, &length);
    if (length < kHeldBodyBytes) {
      *body = std::string_view(text, length);
      return true;
    }
  }
  lua_pushcfunction(L, TakeResult);
  lua_insert(L, -2);
  if (lua_pcall(L, 1, 2, 0) != LUA_OK) return false;
  const char* text = lua_tolstring(L, -2, &length);
  *body = std::string_view(text, length);
  if (lua_type(L, -1) == LUA_TNUMBER) bytes->token = int(lua_tointeger(L, -1));
  return true;
}

// The error on top of the stack as one line, written whole:
//   server '<name>': <METHOD> <uri>: <error text>
//   server '<name>': message on <uri>: <error text>
// The uri is decoded and the error text may quote it, so both may hold any
// byte a client sent: what could break the line is escaped.
void ReportHandlerError(lua_State* L, CExchange& exchange) noexcept {
  const SServerIdentity* identity = FindServerIdentity(L);
  try {
    std::string line = ServerReportPrefix(identity ? *identity : SServerIdentity{});
    if (exchange.IsWebSocket()) {
      line.append("message on ");
    } else {
      AppendReportText(line, exchange.Head().method);
      line.push_back(' ');
    }
    AppendReportText(line, exchange.Target().uri);
    line.append(": ");
    AppendErrorText(line, L);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
  } catch (...) {
    // Out of memory: the 500 still goes out.
  }
}

}  // namespace

void HandleRequest(CExchange& exchange) noexcept {
  auto* h = static_cast<SServerHandle*>(exchange.ServerParam());
  lua_State* L = h->state;
  CExchange* outer = h->exchange;
  h->exchange = &exchange;
  const int top = lua_gettop(L);
  std::string_view body;
  SAnswerBytes bytes;
  bool failed = true;
  SServerHandle* running = EnterHandler(h);
  // A poll's pass made the room once for all its requests.
  if (h->handlerSlot || lua_checkstack(L, kHandlerCallSlots)) {
    if (CallHandler(L, *h, &body, &bytes)) {
      failed = false;
    } else {
      ReportHandlerError(L, exchange);
    }
  }
  LeaveHandler(running);
  // A status no final response may carry is the handler's error: its own
  // line says which the script set, since the client sees only the 500.
  const int status = exchange.Status();
  if (status != 0 && !IsFinalStatus(status)) {
    std::printf("handler: status %d is not a final status; sent 500\n", status);
    failed = true;
    body = {};
  }
  // The body is queued, or its reference taken, before the result leaves the stack.
  if (failed) exchange.Fail();
  exchange.Answer(body, bytes);
  lua_settop(L, top);
  h->exchange = outer;
}

// No Lua error can come of it: the reference's slot exists, and freeing it
// allocates nothing.
void ReleaseBody(void* serverParam, int token) noexcept {
  auto* h = static_cast<SServerHandle*>(serverParam);
  luaL_unref(h->state, LUA_REGISTRYINDEX, token);
}
