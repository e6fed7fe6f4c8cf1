/*
 * Forwards free function calls to the one finder, testing its pointer without a lock because
 * start-up sets it before any server thread exists.
 */
#include "discovery/finder_face.h"

#include <chrono>

#include "discovery/device_finder.h"
#include "discovery/globals.h"

bool DiscoveryRunning() { return g_deviceFinder != nullptr; }

void DiscoverySweep(std::int32_t port) {
  if (g_deviceFinder) g_deviceFinder->CanEveryoneHearMe(port);
}

void DiscoverySweepConfiguredPorts() {
  if (!g_deviceFinder) return;
  // The list is thread_local, so this sweeps the calling thread's ports, and none on a thread that
  // never filled it.
  for (std::uint32_t port : g_broadcastPorts) g_deviceFinder->CanEveryoneHearMe(static_cast<std::int32_t>(port));
}

EHelloResult DiscoveryHello(const std::string& address, std::int32_t port, const std::string& message) {
  return g_deviceFinder ? g_deviceFinder->SayHello(address, port, message) : EHelloResult::kFailed;
}

// The fallback is two quote characters, an empty JSON string, not zero-length text.
std::string DiscoveryDeviceList() { return g_deviceFinder ? g_deviceFinder->GetDevicesJSON() : "\"\""; }

CDeviceSnapshot DiscoveryDevices() { return g_deviceFinder ? g_deviceFinder->GetSnapshot() : CDeviceSnapshot(); }

SDiscoveryFigures DiscoveryFigures() { return g_deviceFinder ? g_deviceFinder->Figures() : SDiscoveryFigures{}; }

void DiscoverySetDeviceTtl(std::uint32_t seconds) {
  if (g_deviceFinder) g_deviceFinder->SetDeviceTtl(std::chrono::seconds(seconds));
}
