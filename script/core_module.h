// The native module "qxhost.core.core": HTTP servers for scripts.
#pragma once

struct lua_State;

// Leaves the module table on the stack.
int OpenCoreModule(lua_State* L);
