// Looks inside a device finder, for tests and benchmarks. Everything it reads
// or changes it does under the finder's lock, as the finder's own code would.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "discovery/device_finder.h"

class CQXDeviceFinderProbe {
 public:
  using Udp = CQXDeviceFinder::Udp;

  explicit CQXDeviceFinderProbe(CQXDeviceFinder& finder) : m_finder(finder) {}

  // (address, port) of each listener, in list order.
  std::vector<Udp::endpoint> Listeners() {
    std::lock_guard<std::mutex> lock(m_finder.m_mutex);
    std::vector<Udp::endpoint> out;
    for (const CListenerRecord& listener : m_finder.m_listeners) out.push_back(listener.At());
    return out;
  }

  std::vector<std::shared_ptr<CListenerSocket>> Threads() {
    std::lock_guard<std::mutex> lock(m_finder.m_mutex);
    return m_finder.m_threads;
  }

  std::uint32_t Counter() {
    std::lock_guard<std::mutex> lock(m_finder.m_mutex);
    return m_finder.m_rescanCounter;
  }

  void SetCounter(std::uint32_t value) {
    std::lock_guard<std::mutex> lock(m_finder.m_mutex);
    m_finder.m_rescanCounter = value;
  }

  void SetStopping() { m_finder.m_stopping.store(true); }

  // Only before other threads use the finder's binds.
  void SetBind(CQXDeviceFinder::BindStep bind) { m_finder.m_bind = std::move(bind); }

  // A rescan as a sweep runs it.
  void Rescan() {
    std::lock_guard<std::mutex> lock(m_finder.m_mutex);
    m_finder.ScanLocalIPs();
    m_finder.StartListeners();
  }

  // As a listener stores a reply.
  void Store(DeviceInfo device) {
    CDeviceRegistry::CPending pending(std::move(device));
    std::lock_guard<std::mutex> lock(m_finder.m_mutex);
    m_finder.m_registry.Store(pending);
  }

  void ClearDevices() {
    std::lock_guard<std::mutex> lock(m_finder.m_mutex);
    m_finder.m_registry.Clear();
  }

  std::uint64_t Stores() {
    std::lock_guard<std::mutex> lock(m_finder.m_mutex);
    return m_finder.m_registry.Stores();
  }

  std::size_t DeviceCount() {
    std::lock_guard<std::mutex> lock(m_finder.m_mutex);
    return m_finder.m_registry.Size();
  }

 private:
  CQXDeviceFinder& m_finder;
};
