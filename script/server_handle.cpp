#include "script/server_handle.h"

#include <atomic>

#include <lua.hpp>

namespace {

// Registry keys by address: a call finds what it needs without making a
// string to look it up by.
const char kLiveKey = 0;
const char kMetatableKey = 0;

// Process-wide, so no two servers of any state share an id.
std::atomic<std::uint64_t> g_nextServerId{1};
// The server whose handler runs on this thread, innermost first.
thread_local SServerHandle* g_running = nullptr;

// A request object is a light userdata holding its server's id, not its
// address: addresses come back, ids do not.
void* IdValue(std::uint64_t id) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(id)); }

void PushLiveRecord(lua_State* L) { lua_rawgetp(L, LUA_REGISTRYINDEX, &kLiveKey); }

}  // namespace

// Values are weak: the record must not keep a server alive, and Lua clears
// a server's entry before its finaliser runs.
void CreateLiveRecord(lua_State* L) {
  PushLiveRecord(L);
  const bool have = lua_istable(L, -1);
  lua_pop(L, 1);
  if (have) return;
  lua_newtable(L);
  lua_createtable(L, 0, 1);
  lua_pushliteral(L, "v");
  lua_setfield(L, -2, "__mode");
  lua_setmetatable(L, -2);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kLiveKey);
}

void CreateServerMetatable(lua_State* L, const luaL_Reg* methods) {
  luaL_newmetatable(L, kServerMetatable);
  luaL_setfuncs(L, methods, 0);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kMetatableKey);
}

void PushServerMetatable(lua_State* L) { lua_rawgetp(L, LUA_REGISTRYINDEX, &kMetatableKey); }

void RecordServer(lua_State* L, SServerHandle* h) {
  h->id = g_nextServerId.fetch_add(1, std::memory_order_relaxed);
  PushLiveRecord(L);
  lua_pushlightuserdata(L, IdValue(h->id));
  lua_pushvalue(L, -3);
  lua_rawset(L, -3);
  lua_pop(L, 1);
}

void ForgetServer(lua_State* L, SServerHandle* h) {
  PushLiveRecord(L);
  lua_pushlightuserdata(L, IdValue(h->id));
  lua_pushnil(L);
  lua_rawset(L, -3);
  lua_pop(L, 1);
}

void PushRequestObject(lua_State* L, const SServerHandle& h) { lua_pushlightuserdata(L, IdValue(h.id)); }

// Lua keeps one metatable for every light userdata of a state: setting it
// once per pass, not once per request, is enough for the pass's requests.
// (A handler that replaces it changes the request objects of the rest of
// its pass; the next poll sets it again.)
void SetRequestMetatable(lua_State* L) {
  lua_pushlightuserdata(L, nullptr);
  PushServerMetatable(L);
  lua_setmetatable(L, -2);
  lua_pop(L, 1);
}

SServerHandle* EnterHandler(SServerHandle* h) {
  SServerHandle* outer = g_running;
  g_running = h;
  return outer;
}

void LeaveHandler(SServerHandle* outer) { g_running = outer; }

bool IsRequestObject(lua_State* L) { return lua_type(L, 1) == LUA_TLIGHTUSERDATA; }

// Lua gives every light userdata of a state the one metatable, so passing the
// metatable check says nothing about a light userdata: only the record does.
// The server found stays on the stack, so no collection step can take it
// while the caller uses it.
SServerHandle* CheckServer(lua_State* L) {
  void* p = lua_touserdata(L, 1);
  const bool request = IsRequestObject(L);
  // The request object of the handler running now, its server alive for
  // the whole call: the one looked at in nearly every call.
  if (request && g_running && p == IdValue(g_running->id)) return g_running;
  // A light userdata is checked against the record alone, below.
  bool ours = request;
  if (!ours && p && lua_getmetatable(L, 1)) {
    PushServerMetatable(L);
    ours = lua_rawequal(L, -1, -2);
    lua_pop(L, 2);
  }
  if (!ours) {
    // The standard argument error, as luaL_checkudata words it.
    luaL_argerror(L, 1, lua_pushfstring(L, "%s expected, got %s", kServerMetatable, luaL_typename(L, 1)));
    return nullptr;  // not reached: the error does not return
  }
  if (!request) return static_cast<SServerHandle*>(p);
  // Only one of ours, or none: the ids are ours alone.
  PushLiveRecord(L);
  lua_pushvalue(L, 1);
  lua_rawget(L, -2);
  lua_remove(L, -2);
  return static_cast<SServerHandle*>(lua_touserdata(L, -1));
}
