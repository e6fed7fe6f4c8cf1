/*
 * Keeps a pointer to the server's identity in the Lua registry, and builds the prefix of report
 * lines from the name and worker number.
 */
#include "script/server_identity.h"

#include <lua.hpp>

#include "http/log_text.h"

namespace {

const char kIdentityKey = 0;

}  // namespace

void SetServerIdentity(lua_State* L, const SServerIdentity* identity) {
  lua_pushlightuserdata(L, const_cast<SServerIdentity*>(identity));
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kIdentityKey);
}

const SServerIdentity* FindServerIdentity(lua_State* L) {
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kIdentityKey);
  // An unset key reads as nil, for which lua_touserdata gives a null pointer.
  const auto* identity = static_cast<const SServerIdentity*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return identity;
}

std::string ServerReportPrefix(std::string_view name) { return ServerReportPrefix(SServerIdentity{name}); }

std::string ServerReportPrefix(const SServerIdentity& server) {
  std::string prefix = "server '";
  AppendReportText(prefix, server.name);
  prefix.push_back('\'');
  // Worker 0 of 4 in server a gives "server 'a' worker 0: "; with a single worker the number is
  // dropped.
  if (server.workers > 1) prefix.append(" worker ").append(std::to_string(server.worker));
  prefix.append(": ");
  return prefix;
}
