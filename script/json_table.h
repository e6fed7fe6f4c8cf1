// JSON values as Lua values, for the configuration a script is handed.
#pragma once

struct cJSON;
struct lua_State;

// Pushes item as a Lua value: an object as a table with string keys, an
// array as a sequence from 1, a string as a string, a number as an integer
// when it is whole and exact (within 2^53) and as a float otherwise, true
// and false as booleans. null is nil: a member whose value is null is absent
// from its table, and a null in an array leaves a hole there. May raise (a
// memory error, or a nesting too deep for the Lua stack): call it only from
// a function Lua calls, with no C++ object alive that has a destructor.
void PushJsonValue(lua_State* L, const cJSON* item);
