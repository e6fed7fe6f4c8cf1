/*
 * Defines the shared finder pointer and stop flag, plus each thread's port list.
 */
#include "discovery/globals.h"

CQXDeviceFinder* g_deviceFinder = nullptr;
thread_local std::vector<std::uint32_t> g_broadcastPorts;
std::atomic<bool> g_discoveryClosed{false};
