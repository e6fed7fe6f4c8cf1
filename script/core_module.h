// The native module "qxhost.core.core": HTTP servers for scripts.
#pragma once

struct lua_State;

// What poll raises, then and at every later call, once its server has
// stopped and nothing is left to finish: the host takes a script that ends
// with it for one that returned.
constexpr char kStoppingMessage[] = "qxhost is stopping";

// Leaves the module table on the stack.
int OpenCoreModule(lua_State* L);
