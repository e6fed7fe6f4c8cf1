// Addresses as a script reads them.
#pragma once

#include <cstdint>

// Dotted IPv4 text; out holds at least 48 bytes.
void FormatNetworkOrderIPv4(std::uint32_t ipNetworkOrder, char* out);
