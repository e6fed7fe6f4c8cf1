// core.shared(name): a process-wide dictionary as a Lua object.
#pragma once

struct lua_State;

// Pushes the object of the dictionary declared under name in "shared" of
// qxhost.conf; raises for a name not declared there.
int OpenSharedDict(lua_State* L);
