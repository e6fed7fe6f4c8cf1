// The body of one server thread.
#pragma once

#include <cstdint>

// name stays valid for the whole life of the thread.
void ServerThreadMain(const char* name, std::uint16_t port);
