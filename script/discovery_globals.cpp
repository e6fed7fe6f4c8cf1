#include "script/discovery_globals.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include <lua.hpp>

#include "discovery/finder_face.h"
#include "discovery/globals.h"
#include "script/server_stats.h"

// Lua errors longjmp over C++ frames. Each function takes its arguments
// first, does the finder's work in an inner block whose objects are all gone
// when it ends, and only then raises. A result that lives in such an object
// is pushed inside the block by a protected call, which cannot unwind it.

namespace {

constexpr lua_Integer kFirstScriptPort = 1;
constexpr lua_Integer kLastScriptPort = 65534;

int CanEveryoneHearMe(lua_State* L) {
  if (!DiscoveryRunning() || g_discoveryClosed.load(std::memory_order_relaxed)) return 0;
  if (lua_type(L, 1) == LUA_TNUMBER) {
    const lua_Integer port = luaL_checkinteger(L, 1);
    if (port < kFirstScriptPort || port > kLastScriptPort) return 0;
    try {
      DiscoverySweep(static_cast<std::int32_t>(port));
    } catch (...) {
    }
    return 0;
  }
  // Anything else, a string of digits included, sweeps the configured ports.
  try {
    DiscoverySweepConfiguredPorts();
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
  if (!DiscoveryRunning()) return 0;
  bool made = false;
  int status = LUA_OK;
  {
    std::string list;
    try {
      list = DiscoveryDeviceList();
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

// Run protected, like PushText: the array of device tables for a snapshot.
int PushDeviceTables(lua_State* L) {
  const auto* devices = static_cast<const CDeviceSnapshot*>(lua_touserdata(L, 1));
  const std::size_t count = devices->Size();
  lua_createtable(L, static_cast<int>(count), 0);
  for (std::size_t i = 0; i < count; ++i) {
    lua_createtable(L, 0, kDeviceTextFieldCount + 2);
    for (int field = 0; field < kDeviceTextFieldCount; ++field) {
      const std::string_view text = devices->Text(i, field);
      lua_pushlstring(L, text.data(), text.size());
      lua_setfield(L, -2, kDeviceTextFields[field].m_name);
    }
    lua_pushinteger(L, static_cast<lua_Integer>(devices->Port(i)));
    lua_setfield(L, -2, kDevicePortName);
    // Seconds, to the millisecond below.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(devices->Silent(i)).count();
    lua_pushnumber(L, static_cast<lua_Number>(ms) / 1000);
    lua_setfield(L, -2, "heard");
    lua_rawseti(L, -2, static_cast<int>(i + 1));
  }
  return 1;
}

int GetHearMeDevices(lua_State* L) {
  bool made = false;
  int status = LUA_OK;
  {
    CDeviceSnapshot devices;
    try {
      devices = DiscoveryDevices();
      made = true;
    } catch (...) {
    }
    if (made) {
      lua_pushcfunction(L, PushDeviceTables);
      lua_pushlightuserdata(L, &devices);
      status = lua_pcall(L, 1, 1, 0);
    }
  }
  // Only memory can fail here, and what Lua cannot allocate it reports as
  // for any other allocation.
  if (!made) return luaL_error(L, "getHearMeDevices: out of memory");
  if (status != LUA_OK) return lua_error(L);
  return 1;
}

int HelloEveryOne(lua_State* L) {
  if (!DiscoveryRunning() || g_discoveryClosed.load(std::memory_order_relaxed)) return 0;
  const char* address = luaL_checklstring(L, 1, nullptr);  // used up to its first zero byte
  const lua_Integer port = luaL_checkinteger(L, 2);
  std::size_t size = 0;
  const char* message = luaL_checklstring(L, 3, &size);
  bool badAddress = false;
  {
    try {
      // Sent, given up or failed: none of them is the script's concern, as
      // for a datagram that cannot be sent.
      DiscoveryHello(std::string(address), static_cast<std::int32_t>(port), std::string(message, size));
    } catch (const CAddressError&) {
      badAddress = true;
    } catch (...) {
    }
  }
  if (badAddress) return luaL_error(L, "helloEveryOne: '%s' is not an IP address", address);
  return 0;
}

}  // namespace

void RegisterDiscoveryGlobals(lua_State* L) {
  lua_register(L, "canEveroneHearMe", CanEveryoneHearMe);
  lua_register(L, "getHearMeDevicesJSON", GetHearMeDevicesJson);
  lua_register(L, "getHearMeDevices", GetHearMeDevices);
  lua_register(L, "helloEveryOne", HelloEveryOne);
  lua_register(L, "getServerStatsJSON", GetServerStatsJson);
}
