// Random UDP ports for listener and hello sockets, 50010 to 65009, drawn
// from the C library generator.
#pragma once

#include <cstdint>

// Seeds the generator with the time in seconds and throws the first 100
// values away.
void SeedRandomPorts();

// Safe to call from any thread.
std::uint16_t DrawRandomPort();
