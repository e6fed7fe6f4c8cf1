// The one JSON string escaping of discovery's output: the device list and the
// reply datagrams that tools and tests make.
#pragma once

#include <string>
#include <string_view>

// Appends the value's bytes with '"', '\\', '/' and the control characters
// escaped, everything else as it is: byte for byte what PropertyTree's JSON
// writer makes of a value (a unit test holds the two side by side).
void AppendJsonEscaped(std::string& out, std::string_view value);
