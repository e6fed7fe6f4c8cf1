// Process-wide discovery values. Start-up sets both before the first server
// thread exists and never changes them afterwards, so readers take no lock.
#pragma once

#include <cstdint>
#include <vector>

class CQXDeviceFinder;

// The one device finder; never destroyed while the process runs.
extern CQXDeviceFinder* g_deviceFinder;

// Valid broadcast ports (1..65535) in configuration order, duplicates kept.
// Empty when the configuration has none.
extern std::vector<std::uint32_t> g_broadcastPorts;
