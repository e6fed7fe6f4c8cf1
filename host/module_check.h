// `qxhost --check`: finding and compiling a server's script module without
// running it.
#pragma once

#include <string_view>

// Looks "qxhost.core" up in a fresh Lua state through package.searchers, the
// way require does, but does not call the loader found: a Lua file is
// compiled, a C module is opened and its luaopen_ function resolved. On
// failure prints "server '<name>': " and require's error text, line ends and
// all, with a line end after it. True when a loader was found.
bool CheckServerModule(std::string_view name);
