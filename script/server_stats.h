// The counters' Lua face: srv:stats() and the global getServerStatsJSON().
#pragma once

struct lua_State;

// srv:stats(), through a server or request object: a new table of the
// server's counters and its handler_seconds histogram; nil for a server
// that is gone.
int ServerStats(lua_State* L);
// getServerStatsJSON(): the whole process's figures as one JSON text.
int GetServerStatsJson(lua_State* L);
