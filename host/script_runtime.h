// Runs one server's script module in a Lua state of its own.
#pragma once

#include <cstdint>

struct lua_State;

// Equips the state, requires "qxhost.core" and calls its value with the
// server's name and port, both in protected mode. Prints the error value of a
// failure as one line. Always closes the state; true when the script function
// returned normally.
bool RunServerScript(lua_State* L, const char* name, std::uint16_t port);
