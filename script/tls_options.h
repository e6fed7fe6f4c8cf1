// create's "tls" option: checked where a raise is still harmless, read into
// settings once nothing may raise.
#pragma once

#include <lua.hpp>

#include "http/tls_settings.h"

// Checks options.tls (options at index 3) and leaves it, or nil, at slot.
// Raises the argument error for a key or value it does not know.
void CheckTlsOption(lua_State* L, int slot);
// The settings of a table CheckTlsOption left at slot; raw reads, raises
// nothing. May throw std::bad_alloc.
void ReadTlsSettings(lua_State* L, int slot, STlsSettings* settings);
