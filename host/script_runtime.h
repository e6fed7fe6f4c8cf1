// Runs one server's script module in a Lua state of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "script/server_identity.h"

struct lua_State;

// How the end of a script is told, beyond what a start-up server does.
struct SScriptEnding {
  // A reload's server: until this turns true (its first poll), an error is
  // printed after "reload: ", as the failure of the reload it is.
  const std::atomic<bool>* reloadUntilPolled = nullptr;
  // Once this is true, an end with the stopping error of poll is a return,
  // printed as nothing.
  const std::atomic<bool>* stopRequested = nullptr;
};

// Which of a configured server's threads this one is, in which reload generation.
struct SWorkerPlace {
  unsigned worker = 0;  // 0 .. workers - 1
  unsigned workers = 1;
  std::uint64_t generation = 1;  // 1 for the servers qxhost started with, higher at every reload
};

// Equips the state for server, which outlives it, requires "qxhost.core" and
// calls its value with the server's name, its port and a table whose field
// config is the server's member of qxhost.conf (configJson) as Lua values,
// and whose fields worker, workers and generation are place's, both in
// protected mode. Prints the error value of a failure after "server '<name>': "
// ("server '<name>' worker K: " when the server has more than one worker),
// its text as Lua gives it, line ends and all, with a line end after it.
// Always closes the state; true when the script function returned normally.
bool RunServerScript(lua_State* L, const SServerIdentity& server, std::uint16_t port, const std::string& configJson,
                     const SScriptEnding& ending = {}, const SWorkerPlace& place = {});
