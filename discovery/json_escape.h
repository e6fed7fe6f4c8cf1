// The one JSON string escaping of discovery's output: the device list and the
// reply datagrams that tools and tests make.
//
// '"', '\\', '/' and the control characters are escaped, everything else is
// kept as it is: byte for byte what PropertyTree's JSON writer makes of a
// value (a unit test holds the two side by side).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Bytes the escaped value takes.
std::size_t JsonEscapedSize(std::string_view value);

// Writes the escaped value at `to`, which has room for JsonEscapedSize(value)
// bytes; returns the end of what it wrote.
char* WriteJsonEscaped(char* to, std::string_view value);

void AppendJsonEscaped(std::string& out, std::string_view value);
