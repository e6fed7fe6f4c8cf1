// Process-wide discovery values. Start-up sets the finder before the first
// server thread exists and never changes it, so readers take no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

class CQXDeviceFinder;

// The one device finder; never destroyed while the process runs.
extern CQXDeviceFinder* g_deviceFinder;

// Valid broadcast ports (1..65535) in configuration order, duplicates kept.
// Empty when the configuration has none. One list per server thread, set by
// the host when the thread starts: a reload's servers sweep the ports of the
// configuration they were started from, while the old ones finish with theirs.
extern thread_local std::vector<std::uint32_t> g_broadcastPorts;

// Set once the process is stopping: from then on scripts broadcast nothing.
extern std::atomic<bool> g_discoveryClosed;
