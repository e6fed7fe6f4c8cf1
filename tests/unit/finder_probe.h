// Looks inside a device finder, for tests and benchmarks. Everything it reads
// or changes it does under the finder's lock, as the finder's own code would.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "discovery/device_finder.h"
#include "discovery/listener_socket.h"

class CQXDeviceFinderProbe {
 public:
  using Udp = CQXDeviceFinder::Udp;

  explicit CQXDeviceFinderProbe(CQXDeviceFinder& finder) : m_finder(finder) {}

  // (address, port) of each listener, in list order.
  std::vector<Udp::endpoint> Listeners() {
    std::lock_guard<std::mutex> lock(m_finder.m_mutex);
    std::vector<Udp::endpoint> out;
    for (std::size_t i = 0; i < m_finder.m_localEndpoints.size(); ++i)
      out.emplace_back(m_finder.m_localEndpoints[i].address(), static_cast<unsigned short>(m_finder.m_localPorts[i]));
    return out;
  }

  std::size_t ListSizes() {
    std::lock_guard<std::mutex> lock(m_finder.m_mutex);
    const std::size_t n = m_finder.m_sockets.size();
    return n == m_finder.m_ioServices.size() && n == m_finder.m_localEndpoints.size() &&
                   n == m_finder.m_localPorts.size()
               ? n
               : static_cast<std::size_t>(-1);
  }

  std::vector<std::shared_ptr<ListenerSocket>> Threads() {
    std::lock_guard<std::mutex> lock(m_finder.m_mutex);
    return m_finder.m_listeners;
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

  void Store(const DeviceInfo& device) {
    std::lock_guard<std::mutex> lock(m_finder.m_mutex);
    m_finder.m_devices[device.deviceid] = device;
  }

  void ClearDevices() {
    std::lock_guard<std::mutex> lock(m_finder.m_mutex);
    m_finder.m_devices.clear();
  }

  std::size_t DeviceCount() {
    std::lock_guard<std::mutex> lock(m_finder.m_mutex);
    return m_finder.m_devices.size();
  }

 private:
  CQXDeviceFinder& m_finder;
};
