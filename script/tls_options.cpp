/*
 * Handles the option in two steps around one Lua stack slot. CheckTlsOption judges the table while
 * an error may still be raised and leaves it in the slot; ReadTlsSettings later copies it into C++
 * strings, so it must run after the check. Both read tables raw, so no metamethod of a script runs
 * in between keys.
 */
#include "script/tls_options.h"

#include <cstring>
#include <string>

namespace {

constexpr char kUsage[] =
    "tls takes certificate and key, or certificates = {{certificate, key, names}, ...}; "
    "min_version \"1.2\" or \"1.3\"; client_ca with client_verify \"optional\" or \"required\"";

// The type is tested first because lua_tolstring turns a number into a string in place, which
// would upset lua_next if that number were the key. It also means min_version = 1.2 as a number
// does not match. Comparing lengths keeps a string with an embedded zero from matching its prefix.
bool Is(lua_State* L, int index, const char* text) {
  std::size_t n = 0;
  const char* s = lua_type(L, index) == LUA_TSTRING ? lua_tolstring(L, index, &n) : nullptr;
  return s && n == std::strlen(text) && std::memcmp(s, text, n) == 0;
}

bool IsString(lua_State* L, int index) { return lua_type(L, index) == LUA_TSTRING; }

// A sequence of values that pass check, and no other key. Raw reads only.
template <typename Check>
bool IsSequence(lua_State* L, int t, Check check) {
  if (!lua_istable(L, t)) return false;
  const std::size_t n = lua_rawlen(L, t);
  std::size_t keys = 0;
  lua_pushnil(L);
  while (lua_next(L, t)) {
    ++keys;
    const bool valid = check(lua_gettop(L));
    lua_pop(L, 1);
    // lua_next needs the key left on the stack to go on; leaving early, the key has to be popped
    // too.
    if (!valid) {
      lua_pop(L, 1);
      return false;
    }
  }
  // An empty table is refused here, so an empty certificates or names list is an argument error.
  return keys == n && n > 0;
}

// One {certificate, key, names} entry; names may be left out.
bool IsPair(lua_State* L, int t) {
  if (!lua_istable(L, t)) return false;
  bool certificate = false, key = false, valid = true;
  lua_pushnil(L);
  while (valid && lua_next(L, t)) {
    const int v = lua_gettop(L);
    if (Is(L, v - 1, "certificate"))
      valid = certificate = IsString(L, v);
    else if (Is(L, v - 1, "key"))
      valid = key = IsString(L, v);
    else if (Is(L, v - 1, "names"))
      valid = IsSequence(L, v, [&](int i) { return IsString(L, i); });
    else
      valid = false;
    // On success the key stays for the next lua_next. On failure both go, and valid is tested
    // before lua_next so that it never runs without its key.
    lua_pop(L, valid ? 1 : 2);
  }
  return valid && certificate && key;
}

// Single values are judged as they are met, but their combination only after the loop, since
// lua_next yields keys in no fixed order. A certificates list beside a lone key is refused;
// client_ca without client_verify passes.
bool IsTlsTable(lua_State* L, int t) {
  if (!lua_istable(L, t)) return false;
  bool certificate = false, key = false, list = false, ca = false, verify = false, valid = true;
  lua_pushnil(L);
  while (valid && lua_next(L, t)) {
    const int v = lua_gettop(L);
    if (Is(L, v - 1, "certificate"))
      valid = certificate = IsString(L, v);
    else if (Is(L, v - 1, "key"))
      valid = key = IsString(L, v);
    else if (Is(L, v - 1, "certificates"))
      valid = list = IsSequence(L, v, [&](int i) { return IsPair(L, i); });
    else if (Is(L, v - 1, "min_version"))
      valid = Is(L, v, "1.2") || Is(L, v, "1.3");
    else if (Is(L, v - 1, "client_ca"))
      valid = ca = IsString(L, v);
    else if (Is(L, v - 1, "client_verify"))
      valid = verify = Is(L, v, "optional") || Is(L, v, "required");
    else
      valid = false;
    lua_pop(L, valid ? 1 : 2);
  }
  // One pair, or a list; a verification needs the authority it verifies against.
  return valid && (list ? !certificate && !key : certificate && key) && (ca || !verify);
}

// Pushes t[key] found by traversal, which allocates nothing and so cannot
// raise, as pushing the key to look it up could; nil when absent.
void PushRawField(lua_State* L, int t, const char* key) {
  // t must be an absolute index, as these pushes would shift a negative one.
  lua_pushnil(L);
  while (lua_next(L, t)) {
    if (Is(L, -2, key)) {
      // Dropping the key from under the value leaves exactly one new stack item, as the nil at the
      // end does; callers pop one either way.
      lua_remove(L, -2);
      return;
    }
    lua_pop(L, 1);
  }
  lua_pushnil(L);
}

std::string RawString(lua_State* L, int t, const char* key) {
  PushRawField(L, t, key);
  std::size_t n = 0;
  const char* s = IsString(L, -1) ? lua_tolstring(L, -1, &n) : nullptr;
  // Copied by length, so bytes after an embedded zero are kept. An absent field gives an empty
  // string.
  std::string value = s ? std::string(s, n) : std::string();
  lua_pop(L, 1);
  return value;
}

// Every value was checked a string, a table or absent: nothing here raises
// but the allocations, whose bad_alloc the caller takes.
STlsCertificate ReadPair(lua_State* L, int t) {
  STlsCertificate pair{RawString(L, t, "certificate"), RawString(L, t, "key"), {}};
  PushRawField(L, t, "names");
  if (lua_istable(L, -1)) {
    const int names = lua_gettop(L);
    for (std::size_t i = 1, n = lua_rawlen(L, names); i <= n; ++i) {
      lua_rawgeti(L, names, int(i));
      std::size_t length = 0;
      const char* name = lua_tolstring(L, -1, &length);
      pair.names.emplace_back(name, length);
      lua_pop(L, 1);
    }
  }
  lua_pop(L, 1);
  return pair;
}

}  // namespace

void CheckTlsOption(lua_State* L, int slot) {
  if (lua_istable(L, 3)) {
    lua_pushstring(L, "tls");
    lua_rawget(L, 3);
  } else {
    lua_pushnil(L);
  }
  // luaL_argerror does not return, so only nil or an accepted table reaches the slot. The slot
  // must already exist on the stack, since lua_replace overwrites it.
  if (!lua_isnil(L, -1) && !IsTlsTable(L, lua_gettop(L))) luaL_argerror(L, 3, kUsage);
  lua_replace(L, slot);
}

// The slot must hold a table, not the nil that stands for no option: lua_next cannot traverse nil.
// Certificates are appended to what the settings already hold.
void ReadTlsSettings(lua_State* L, int slot, STlsSettings* s) {
  PushRawField(L, slot, "certificates");
  if (lua_istable(L, -1)) {
    const int list = lua_gettop(L);
    for (std::size_t i = 1, n = lua_rawlen(L, list); i <= n; ++i) {
      lua_rawgeti(L, list, int(i));
      s->certificates.push_back(ReadPair(L, lua_gettop(L)));
      lua_pop(L, 1);
    }
  } else {
    // The options table itself carries certificate and key here, so it is read as a pair.
    // IsTlsTable refuses names at this level, so the pair has none.
    s->certificates.push_back(ReadPair(L, slot));
  }
  lua_pop(L, 1);
  s->minVersion = RawString(L, slot, "min_version") == "1.3" ? 13 : 12;
  s->clientCa = RawString(L, slot, "client_ca");
  // An authority given without client_verify means kRequired; only the word "optional" relaxes it.
  const std::string verify = RawString(L, slot, "client_verify");
  if (!s->clientCa.empty())
    s->clientVerify = verify == "optional" ? ETlsClientVerify::kOptional : ETlsClientVerify::kRequired;
}
