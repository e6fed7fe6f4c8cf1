// What a server's Lua state knows of the configured server it runs: the name
// its reports carry, and whether its HTTP servers keep an access log.
#pragma once

#include <string>
#include <string_view>

struct lua_State;

struct SServerIdentity {
  std::string_view name;   // its key in the configuration's "servers", whole
  bool accessLog = false;  // "access_log": its HTTP servers log every request on standard output
  unsigned worker = 0;     // which of the server's threads this state runs in, 0 .. workers - 1
  unsigned workers = 1;
};

// Records identity, which must outlive the state, where the state's
// functions find it. May raise a memory error: call it protected.
void SetServerIdentity(lua_State* L, const SServerIdentity* identity);
// The state's server, or nullptr for a state made without one. Raises
// nothing; needs one free stack slot.
const SServerIdentity* FindServerIdentity(lua_State* L);

// "server '<name>': ", the name made safe for a report line (http/log_text.h);
// "server '<name>' worker K: " for a server of several workers.
std::string ServerReportPrefix(std::string_view name);
std::string ServerReportPrefix(const SServerIdentity& server);
