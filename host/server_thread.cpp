/*
 * Makes the thread's Lua state and hands it to RunServerScript, which closes it; exceptions are
 * turned into false here.
 */
#include "host/server_thread.h"

#include <cstdio>

#include <lauxlib.h>

bool ServerThreadMain(const SServerIdentity& server, std::uint16_t port, const std::string& config,
                      const SScriptEnding& ending, const SWorkerPlace& place) {
  // Nothing may leave a thread body: an escaping exception would end the process.
  try {
    lua_State* L = luaL_newstate();
    if (!L) {
      std::printf("%s%scannot create a script state (out of memory)\n", ending.reloadUntilPolled ? "reload: " : "",
                  ServerReportPrefix(server).c_str());
      return false;
    }
    return RunServerScript(L, server, port, config, ending, place);
  } catch (...) {
  }
  // Building the prefix can itself throw when memory is short; the report is then given up.
  try {
    std::printf("%sinternal error, server ended\n", ServerReportPrefix(server).c_str());
  } catch (...) {
  }
  return false;
}
