# Lua 5.2 built with the service from a source tree given as
# QXHOST_LUA_SOURCE (Debian's lua5.2 source package, its patches applied;
# scripts/fetch-lua-source fetches it). The handler's Lua call is the largest
# part of a request, and Debian's shared library is out of reach of the
# compiler's cross-module inlining and of a profile-guided build; built here,
# it is compiled with the service's flags, those of `make build-pgo`
# included. Configured as Debian configures it, so that scripts see the same
# Lua: the same compatibility switches and the same module paths.
set(_lua_src "${QXHOST_LUA_SOURCE}/src")
if(NOT EXISTS "${_lua_src}/lapi.c" OR NOT EXISTS "${_lua_src}/lua.hpp")
  message(FATAL_ERROR "QXHOST_LUA_SOURCE='${QXHOST_LUA_SOURCE}' holds no Lua 5.2 source tree (src/lapi.c, src/lua.hpp)")
endif()
file(GLOB _lua_files "${_lua_src}/l*.c")
list(REMOVE_ITEM _lua_files "${_lua_src}/lua.c" "${_lua_src}/luac.c")
add_library(qxhost_lua STATIC ${_lua_files})
# Compiled as C, as Debian's library is: a Lua error unwinds by longjmp,
# which the service's code is written for (compiled as C++, Lua throws).
set_target_properties(qxhost_lua PROPERTIES LINKER_LANGUAGE C POSITION_INDEPENDENT_CODE ON)
target_compile_definitions(qxhost_lua PUBLIC LUA_COMPAT_ALL PRIVATE LUA_USE_LINUX)
target_include_directories(qxhost_lua SYSTEM PUBLIC "${_lua_src}")
# Lua's own code, not this project's: its warnings are not ours to fail on.
target_compile_options(qxhost_lua PRIVATE -w)
target_link_libraries(qxhost_lua PUBLIC m dl)
add_library(QxhostLua ALIAS qxhost_lua)
