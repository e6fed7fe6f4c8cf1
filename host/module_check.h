// `qxhost --check`: finding and compiling a server's script module without
// running it.
#pragma once

// Looks "qxhost.core" up in a fresh Lua state through package.searchers, the
// way require does, but does not call the loader found: a Lua file is
// compiled, a C module is opened and its luaopen_ function resolved. On
// failure prints "server '<name>': " and require's error text as one line.
// True when a loader was found.
bool CheckServerModule(const char* name);
