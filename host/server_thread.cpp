#include "host/server_thread.h"

#include <cstdio>

#include <lauxlib.h>

bool ServerThreadMain(const char* name, std::uint16_t port, const std::string& config, const SScriptEnding& ending) {
  // Nothing may leave a thread body: an escaping exception would end the process.
  try {
    lua_State* L = luaL_newstate();
    if (!L) {
      std::printf("%sserver '%s': cannot create a script state (out of memory)\n",
                  ending.reloadUntilPolled ? "reload: " : "", name);
      return false;
    }
    return RunServerScript(L, name, port, config, ending);
  } catch (...) {
    std::printf("server '%s': internal error, server ended\n", name);
    return false;
  }
}
