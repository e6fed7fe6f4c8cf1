/*
 * Turns server counters into Lua values in two ways. One reads a single server's figures into a
 * local copy and builds a table from it, with the latency histogram nested inside. The other takes
 * the process's figures as ready JSON text and pushes it through a protected call, so that the C++
 * string is destroyed before an error is raised.
 */
#include "script/server_stats.h"

#include <cmath>
#include <string>

#include <lua.hpp>

#include "http/engine_server.h"
#include "http/server_counters.h"
#include "script/server_handle.h"
#include "script/stats_json.h"

namespace {

void PushArray(lua_State* L, const std::uint64_t* values, int count) {
  lua_createtable(L, count, 0);
  for (int i = 0; i < count; ++i) {
    lua_pushnumber(L, lua_Number(values[i]));
    lua_rawseti(L, -2, i + 1);
  }
}

void PushHistogram(lua_State* L, const SServerFigures& f) {
  lua_createtable(L, 0, 4);
  PushArray(L, f.buckets, kLatencyBucketCount);
  lua_setfield(L, -2, "buckets");
  lua_createtable(L, kLatencyBucketCount, 0);
  for (int i = 0; i < kLatencyBoundCount; ++i) {
    // Nanoseconds become seconds: 250000000 gives 0.25.
    lua_pushnumber(L, lua_Number(kLatencyBoundsNs[i]) / 1e9);
    lua_rawseti(L, -2, i + 1);
  }
  // The last bucket has no upper limit, so its bound is infinity.
  lua_pushnumber(L, HUGE_VAL);
  lua_rawseti(L, -2, kLatencyBucketCount);
  lua_setfield(L, -2, "bounds");
  lua_pushnumber(L, lua_Number(f.latencyCount));
  lua_setfield(L, -2, "count");
  lua_pushnumber(L, lua_Number(f.latencySumNs) / 1e9);
  lua_setfield(L, -2, "sum");
}

// Run protected, so that a failed push unwinds no further than the caller,
// which frees the text before it raises the error again.
int PushText(lua_State* L) {
  const auto* text = static_cast<const std::string*>(lua_touserdata(L, 1));
  lua_pushlstring(L, text->data(), text->size());
  return 1;
}

}  // namespace

// The figures are a plain value: a raise from a push leaks nothing.
int ServerStats(lua_State* L) {
  SServerHandle* h = CheckServer(L);
  // Either the request object is stale or the server object has lost its engine server.
  if (!h || !h->server) {
    lua_pushnil(L);
    return 1;
  }
  const SServerFigures f = ReadFigures(h->server->Counters());
  // The extra slot is for handler_seconds.
  lua_createtable(L, 0, kCounterCount + 1);
  for (int i = 0; i < kCounterCount; ++i) {
    lua_pushnumber(L, lua_Number(f.values[i]));
    lua_setfield(L, -2, kCounterNames[i]);
  }
  PushHistogram(L, f);
  lua_setfield(L, -2, "handler_seconds");
  return 1;
}

int GetServerStatsJson(lua_State* L) {
  bool made = false;
  int status = LUA_OK;
  {
    std::string text;
    try {
      text = ServerStatsJson();
      made = true;
    } catch (...) {
    }
    if (made) {
      lua_pushcfunction(L, PushText);
      lua_pushlightuserdata(L, &text);
      // On failure the error value replaces the text on the stack, where lua_error below finds it.
      status = lua_pcall(L, 1, 1, 0);
    }
  }
  // Raised only here, outside the block: a Lua error may jump past destructors, and the text would
  // leak.
  if (!made) return luaL_error(L, "getServerStatsJSON: out of memory");
  if (status != LUA_OK) return lua_error(L);
  return 1;
}
