// Looks inside a device finder, for tests and benchmarks: its listeners and
// threads, and its registry without sockets. The rescan schedule is tested
// through what the hellos show, not from in here. Everything it reads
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

  void SetStopping() { m_finder.m_stopping.store(true); }

  // A rescan as a sweep runs it.
  void Rescan() {
    std::lock_guard<std::mutex> lock(m_finder.m_mutex);
    m_finder.ScanLocalIPs();
    m_finder.StartListeners();
  }

  // As a listener stores a reply.
  void Store(SDeviceInfo device) { m_finder.Store(std::move(device)); }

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

  std::size_t ListBytes() {
    std::lock_guard<std::mutex> lock(m_finder.m_mutex);
    return m_finder.m_registry.ListBytes();
  }

 private:
  CQXDeviceFinder& m_finder;
};
