#include "host/server_thread.h"

#include <cstdio>
#include <string>

#include <lauxlib.h>

namespace {

// " worker K" for a server of several workers, nothing for one of one.
std::string WorkerLabel(const SWorkerPlace& place) {
  return place.workers > 1 ? " worker " + std::to_string(place.worker) : std::string();
}

}  // namespace

bool ServerThreadMain(const char* name, std::uint16_t port, const std::string& config, const SScriptEnding& ending,
                      const SWorkerPlace& place) {
  // Nothing may leave a thread body: an escaping exception would end the process.
  try {
    lua_State* L = luaL_newstate();
    if (!L) {
      std::printf("%sserver '%s'%s: cannot create a script state (out of memory)\n",
                  ending.reloadUntilPolled ? "reload: " : "", name, WorkerLabel(place).c_str());
      return false;
    }
    return RunServerScript(L, name, port, config, ending, place);
  } catch (...) {
    std::printf("server '%s': internal error, server ended\n", name);
    return false;
  }
}
