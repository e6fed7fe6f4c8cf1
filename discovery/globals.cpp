#include "discovery/globals.h"

CQXDeviceFinder* g_deviceFinder = nullptr;
std::vector<std::uint32_t> g_broadcastPorts;
