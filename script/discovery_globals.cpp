#include "script/discovery_globals.h"

#include <cstdint>
#include <string>

#include <lua.hpp>

#include "discovery/device_finder.h"
#include "discovery/globals.h"

// Lua errors longjmp over C++ frames. Each function takes its arguments
// first, does the finder's work in an inner block whose objects are all gone
// when it ends, and only then raises. A result that lives in such an object
// is pushed inside the block by a protected call, which cannot unwind it.

namespace {

constexpr lua_Integer kFirstScriptPort = 1;
constexpr lua_Integer kLastScriptPort = 65534;

int CanEveryoneHearMe(lua_State* L) {
  if (!g_deviceFinder || g_discoveryClosed.load(std::memory_order_relaxed)) return 0;
  if (lua_type(L, 1) == LUA_TNUMBER) {
    const lua_Integer port = luaL_checkinteger(L, 1);
    if (port < kFirstScriptPort || port > kLastScriptPort) return 0;
    try {
      g_deviceFinder->CanEveryoneHearMe(static_cast<std::int32_t>(port));
    } catch (...) {
    }
    return 0;
  }
  // Anything else, a string of digits included, sweeps the configured ports.
  try {
    for (std::uint32_t port : g_broadcastPorts) g_deviceFinder->CanEveryoneHearMe(static_cast<std::int32_t>(port));
  } catch (...) {
  }
  return 0;
}

// Run protected, so that a failed push unwinds no further than the caller,
// which frees the text before it raises the error again.
int PushText(lua_State* L) {
  const auto* text = static_cast<const std::string*>(lua_touserdata(L, 1));
  lua_pushlstring(L, text->data(), text->size());
  return 1;
}

int GetHearMeDevicesJson(lua_State* L) {
  if (!g_deviceFinder) return 0;
  bool made = false;
  int status = LUA_OK;
  {
    std::string list;
    try {
      list = g_deviceFinder->GetDevicesJSON();
      made = true;
    } catch (...) {
    }
    if (made) {
      lua_pushcfunction(L, PushText);
      lua_pushlightuserdata(L, &list);
      status = lua_pcall(L, 1, 1, 0);
    }
  }
  if (!made) return luaL_error(L, "getHearMeDevicesJSON: out of memory");
  if (status != LUA_OK) return lua_error(L);
  return 1;
}

enum class HelloOutcome { Done, BadAddress };

int HelloEveryOne(lua_State* L) {
  if (!g_deviceFinder || g_discoveryClosed.load(std::memory_order_relaxed)) return 0;
  const char* address = luaL_checklstring(L, 1, nullptr);  // used up to its first zero byte
  const lua_Integer port = luaL_checkinteger(L, 2);
  std::size_t size = 0;
  const char* message = luaL_checklstring(L, 3, &size);
  HelloOutcome outcome = HelloOutcome::Done;
  {
    try {
      g_deviceFinder->SayHello(std::string(address), static_cast<std::int32_t>(port), std::string(message, size));
    } catch (const CAddressError&) {
      outcome = HelloOutcome::BadAddress;
    } catch (...) {
      // Like a datagram that cannot be sent, other failures are not the script's concern.
    }
  }
  if (outcome == HelloOutcome::BadAddress)
    return luaL_error(L, "helloEveryOne: '%s' is not an IP address", address);
  return 0;
}

}  // namespace

void RegisterDiscoveryGlobals(lua_State* L) {
  lua_register(L, "canEveroneHearMe", CanEveryoneHearMe);
  lua_register(L, "getHearMeDevicesJSON", GetHearMeDevicesJson);
  lua_register(L, "helloEveryOne", HelloEveryOne);
}
