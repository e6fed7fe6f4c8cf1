// Printing the error value of a failed protected call.
#pragma once

#include <string>

struct lua_State;

// Prints the value on top of the stack as text, with one formatted-output
// call: a string as it is, a number in Lua's text form, any other value by
// its type. Converts nothing in place, since a conversion may run a
// collection step and so raise outside any protected call.
void PrintErrorValue(lua_State* L, bool lineEnd);

// The same text appended to out, with every byte that could end a report
// line written as \xHH (http/log_text.h). Raises nothing; may throw std::bad_alloc.
void AppendErrorText(std::string& out, lua_State* L);
