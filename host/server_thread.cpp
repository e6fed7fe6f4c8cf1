#include "host/server_thread.h"

#include <cstdio>

#include <lauxlib.h>

#include "host/script_runtime.h"

bool ServerThreadMain(const char* name, std::uint16_t port) {
  // Nothing may leave a thread body: an escaping exception would end the process.
  try {
    lua_State* L = luaL_newstate();
    if (!L) {
      std::printf("server '%s': cannot create a script state (out of memory)\n", name);
      return false;
    }
    return RunServerScript(L, name, port);
  } catch (...) {
    std::printf("server '%s': internal error, server ended\n", name);
    return false;
  }
}
