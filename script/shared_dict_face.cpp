/*
 * Gives scripts shared dictionaries as userdata objects that hold only a pointer to a dictionary
 * found by name. A method turns its Lua arguments into views and numbers, calls the dictionary,
 * and turns the outcome into Lua results. C++ exceptions and Lua errors are kept apart: an
 * exception becomes a flag inside the catch, and the flag becomes a Lua error later. Refusals such
 * as a full or missing entry are not raised but returned as a value and a short text.
 */
#include "script/shared_dict_face.h"

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <lua.hpp>

#include "shared_dict/dict_registry.h"

// Every function takes and checks its arguments first, then does the
// dictionary's work in an inner block (the lock is taken and released
// inside the dictionary), and pushes or raises only once every object of
// that block is gone. A string copied out is pushed by a protected call
// inside the block, which cannot unwind it.

namespace {

constexpr char kMetatable[] = "qxhost.shared_dict";
constexpr char kOutOfMemory[] = "shared: out of memory";
constexpr std::size_t kMaxKeyBytes = 65535;
constexpr lua_Integer kDefaultKeysLimit = 1024;

// The userdata holds a pointer to the dictionary, hence the double indirection. Any other kind of
// argument 1 raises an argument error.
CSharedDict* CheckDict(lua_State* L) {
  return *static_cast<CSharedDict**>(luaL_checkudata(L, 1, kMetatable));
}

// The view points into the Lua string at argument 2, so it is valid only while that argument stays
// on the stack. A number is converted in place, so the keys 1 and "1" are the same.
std::string_view CheckKey(lua_State* L) {
  std::size_t length = 0;
  const char* key = luaL_checklstring(L, 2, &length);
  luaL_argcheck(L, length > 0, 2, "empty key");
  luaL_argcheck(L, length <= kMaxKeyBytes, 2, "key longer than 65535 bytes");
  return {key, length};
}

SSharedValueView CheckValue(lua_State* L, int arg) {
  SSharedValueView value;
  // The switch goes by the actual type, without Lua's usual conversions: "12" is stored as a
  // string and 12 as a number.
  switch (lua_type(L, arg)) {
    case LUA_TSTRING: {
      std::size_t length = 0;
      const char* text = lua_tolstring(L, arg, &length);
      value.m_type = ESharedType::kString;
      value.m_text = {text, length};
      break;
    }
    case LUA_TNUMBER:
      // The type is not set here: this case relies on a new SSharedValueView being a number.
      value.m_number = lua_tonumber(L, arg);
      break;
    case LUA_TBOOLEAN:
      value.m_type = ESharedType::kBoolean;
      // A boolean travels in the number field as 1 or 0; Get turns it back with a comparison to 0.
      value.m_number = lua_toboolean(L, arg);
      break;
    default:
      luaL_argerror(L, arg, lua_pushfstring(L, "string, number or boolean expected, got %s", luaL_typename(L, arg)));
  }
  return value;
}

double CheckTtl(lua_State* L, int arg) {
  // A missing or nil ttl is the same as passing 0.
  if (lua_isnoneornil(L, arg)) return 0;
  const lua_Number seconds = luaL_checknumber(L, arg);
  // A NaN fails the first comparison, so it is refused as well.
  luaL_argcheck(L, seconds >= 0 && seconds <= CSharedDict::kMaxTtlSeconds, arg, "ttl must be 0 to 1e9 seconds");
  return seconds;
}

// These texts reach scripts as the second result, so a script may compare against them; changing
// one changes the interface.
const char* StatusText(EStoreStatus status) {
  switch (status) {
    case EStoreStatus::kTooLarge: return "too large";
    case EStoreStatus::kNoMemory: return "no memory";
    case EStoreStatus::kExists: return "exists";
    case EStoreStatus::kNotFound: return "not found";
    case EStoreStatus::kNotNumber: return "not a number";
    case EStoreStatus::kStored: break;
  }
  return "stored";
}

// Run protected: a failed push unwinds no further than the caller.
int PushText(lua_State* L) {
  const auto* text = static_cast<const std::string*>(lua_touserdata(L, 1));
  lua_pushlstring(L, text->data(), text->size());
  return 1;
}

int PushKeys(lua_State* L) {
  const auto* keys = static_cast<const std::vector<std::string>*>(lua_touserdata(L, 1));
  lua_createtable(L, static_cast<int>(keys->size()), 0);
  for (std::size_t i = 0; i < keys->size(); ++i) {
    lua_pushlstring(L, (*keys)[i].data(), (*keys)[i].size());
    lua_rawseti(L, -2, static_cast<int>(i + 1));
  }
  return 1;
}

// Leaves exactly one value on the stack: what push made, or the error value when the status is not
// LUA_OK. The object behind what must stay alive until this returns, since only its address is
// handed over.
int Protected(lua_State* L, lua_CFunction push, const void* what) {
  lua_pushcfunction(L, push);
  lua_pushlightuserdata(L, const_cast<void*>(what));
  return lua_pcall(L, 1, 1, 0);
}

int Get(lua_State* L) {
  CSharedDict* dict = CheckDict(L);
  const std::string_view key = CheckKey(L);
  bool found = false, failed = false;
  int status = LUA_OK;
  // Outlives the block below, so that a number or boolean can be pushed after the SSharedValue is
  // gone.
  SSharedValueView scalar;  // a number or a boolean, trivially destroyed
  {
    SSharedValue value;
    try {
      found = dict->Get(key, value);
    } catch (...) {
      // Only a flag is set: raising a Lua error here could jump out of the catch block with the
      // exception still being handled.
      failed = true;
    }
    scalar.m_type = value.m_type;
    scalar.m_number = value.m_number;
    // The string is pushed while value still owns its bytes; Lua makes its own copy.
    if (found && value.m_type == ESharedType::kString) status = Protected(L, PushText, &value.m_text);
  }
  if (failed) return luaL_error(L, kOutOfMemory);
  if (status != LUA_OK) return lua_error(L);
  // A found string matches none of these branches: it is already on top of the stack from the
  // protected call.
  if (!found)
    lua_pushnil(L);
  else if (scalar.m_type == ESharedType::kNumber)
    lua_pushnumber(L, scalar.m_number);
  else if (scalar.m_type == ESharedType::kBoolean)
    lua_pushboolean(L, scalar.m_number != 0);
  return 1;
}

// set, safe_set and add: true and the evictions (safe_set: true alone), or
// false and what stood in the way.
int StoreWith(lua_State* L, EStoreMode mode) {
  CSharedDict* dict = CheckDict(L);
  const std::string_view key = CheckKey(L);
  const SSharedValueView value = CheckValue(L, 3);
  const double ttl = CheckTtl(L, 4);
  SStoreResult result;
  bool failed = false;
  try {
    result = dict->Store(key, value, ttl, mode);
  } catch (...) {
    failed = true;
  }
  if (failed) return luaL_error(L, kOutOfMemory);
  if (result.m_status != EStoreStatus::kStored) {
    lua_pushboolean(L, 0);
    lua_pushstring(L, StatusText(result.m_status));
    return 2;
  }
  lua_pushboolean(L, 1);
  // This mode never reports evictions, so a count would tell the script nothing.
  if (mode == EStoreMode::kRefuse) return 1;
  lua_pushinteger(L, static_cast<lua_Integer>(result.m_evicted));
  return 2;
}

int Set(lua_State* L) { return StoreWith(L, EStoreMode::kEvict); }
int SafeSet(lua_State* L) { return StoreWith(L, EStoreMode::kRefuse); }
int Add(lua_State* L) { return StoreWith(L, EStoreMode::kOnlyAbsent); }

int Incr(lua_State* L) {
  CSharedDict* dict = CheckDict(L);
  const std::string_view key = CheckKey(L);
  const double step = luaL_checknumber(L, 3);
  // Stays empty without a fourth argument, so the dictionary can tell no initial value from an
  // initial value of 0.
  std::optional<double> init;
  if (!lua_isnoneornil(L, 4)) init = luaL_checknumber(L, 4);
  SStoreResult result;
  bool failed = false;
  try {
    result = dict->Incr(key, step, init);
  } catch (...) {
    failed = true;
  }
  if (failed) return luaL_error(L, kOutOfMemory);
  // A refusal gives nil here, not false as StoreWith does, because the first result is otherwise
  // the new number.
  if (result.m_status != EStoreStatus::kStored) {
    lua_pushnil(L);
    lua_pushstring(L, StatusText(result.m_status));
    return 2;
  }
  lua_pushnumber(L, result.m_number);
  lua_pushinteger(L, static_cast<lua_Integer>(result.m_evicted));
  return 2;
}

int Delete(lua_State* L) {
  CSharedDict* dict = CheckDict(L);
  const std::string_view key = CheckKey(L);
  bool removed = false, failed = false;
  try {
    removed = dict->Delete(key);
  } catch (...) {
    failed = true;
  }
  if (failed) return luaL_error(L, kOutOfMemory);
  lua_pushboolean(L, removed);
  return 1;
}

int Ttl(lua_State* L) {
  CSharedDict* dict = CheckDict(L);
  const std::string_view key = CheckKey(L);
  std::optional<double> left;
  bool failed = false;
  try {
    left = dict->Ttl(key);
  } catch (...) {
    failed = true;
  }
  if (failed) return luaL_error(L, kOutOfMemory);
  // An empty optional is reported as "not found"; otherwise the number is returned alone.
  if (!left) {
    lua_pushnil(L);
    lua_pushstring(L, StatusText(EStoreStatus::kNotFound));
    return 2;
  }
  lua_pushnumber(L, *left);
  return 1;
}

int Keys(lua_State* L) {
  CSharedDict* dict = CheckDict(L);
  const lua_Integer limit = luaL_optinteger(L, 2, kDefaultKeysLimit);
  // Checked before the cast to size_t below, which would turn -1 into the largest possible limit.
  luaL_argcheck(L, limit >= 0, 2, "limit must not be negative");
  bool failed = false;
  int status = LUA_OK;
  {
    std::vector<std::string> keys;
    try {
      keys = dict->Keys(static_cast<std::size_t>(limit));
    } catch (...) {
      failed = true;
    }
    // The table is built while the vector is alive, and the status is kept so that the raise comes
    // after the vector is destroyed.
    if (!failed) status = Protected(L, PushKeys, &keys);
  }
  if (failed) return luaL_error(L, kOutOfMemory);
  if (status != LUA_OK) return lua_error(L);
  return 1;
}

// Capacity and Free take the lock, which may throw as nothing else there can.
int Capacity(lua_State* L) {
  CSharedDict* dict = CheckDict(L);
  std::uint64_t bytes = 0;
  bool failed = false;
  try {
    bytes = dict->Capacity();
  } catch (...) {
    failed = true;
  }
  if (failed) return luaL_error(L, kOutOfMemory);
  // Pushed as a Lua number, which holds byte counts exactly up to 2^53.
  lua_pushnumber(L, static_cast<lua_Number>(bytes));
  return 1;
}

int Free(lua_State* L) {
  CSharedDict* dict = CheckDict(L);
  std::uint64_t bytes = 0;
  bool failed = false;
  try {
    bytes = dict->Free();
  } catch (...) {
    failed = true;
  }
  if (failed) return luaL_error(L, kOutOfMemory);
  lua_pushnumber(L, static_cast<lua_Number>(bytes));
  return 1;
}

// The null pair ends the list for Lua. It must remain an array, not a pointer, since luaL_newlib
// takes its size to presize the table.
const luaL_Reg kDictMethods[] = {
    {"get", Get},
    {"set", Set},
    {"safe_set", SafeSet},
    {"add", Add},
    {"incr", Incr},
    {"delete", Delete},
    {"ttl", Ttl},
    {"keys", Keys},
    {"capacity", Capacity},
    {"free", Free},
    {nullptr, nullptr},
};

}  // namespace

// Each call makes a new userdata, so two objects opened under one name share the dictionary but do
// not compare equal in Lua.
int OpenSharedDict(lua_State* L) {
  std::size_t length = 0;
  const char* name = luaL_checklstring(L, 1, &length);
  CSharedDict* dict = nullptr;
  bool failed = false;
  try {
    dict = g_sharedDicts.Find(std::string_view(name, length));
  } catch (...) {
    failed = true;
  }
  if (failed) return luaL_error(L, kOutOfMemory);
  if (!dict) return luaL_error(L, "shared: '%s' is not declared in key 'shared' of qxhost.conf", name);
  // The dictionary outlives every state, so the object needs no finaliser.
  *static_cast<CSharedDict**>(lua_newuserdata(L, sizeof(CSharedDict*))) = dict;
  // True only the first time in a state; later calls push the existing metatable, so either way it
  // is on top for lua_setmetatable.
  if (luaL_newmetatable(L, kMetatable)) {
    luaL_newlib(L, kDictMethods);
    lua_setfield(L, -2, "__index");
    // With this field set, getmetatable in a script returns the text instead of the table, and
    // setmetatable refuses to replace it.
    lua_pushliteral(L, "shared dictionary");
    lua_setfield(L, -2, "__metatable");
  }
  lua_setmetatable(L, -2);
  return 1;
}
