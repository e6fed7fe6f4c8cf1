// The device registry: devices by deviceid, at most kMaxDevices of them, the
// one heard from least recently making room for a new one. Not locked itself:
// the finder guards it with its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <string_view>

#include "discovery/device_info.h"

class CDeviceRegistry {
 public:
  // As many devices as a large LAN has; a flood of made-up ids then costs a
  // few MiB and a device list of a few dozen milliseconds at most.
  static constexpr std::size_t kMaxDevices = 4096;

 private:
  using Order = std::list<DeviceInfo>;  // least recently heard from first
  using Index = std::map<std::string_view, Order::iterator>;  // keys view the stored deviceids

 public:
  // A device made ready to store before the lock is taken: storing it then
  // allocates and frees nothing. What it replaces or evicts ends up in here
  // too, freed when it goes, after the lock.
  class CPending {
   public:
    explicit CPending(DeviceInfo&& device);

   private:
    friend class CDeviceRegistry;
    Order m_device;
    Index::node_type m_key;
    Order m_dropped;
    Index::node_type m_droppedKey;
  };

  // Stores the device as the one heard from last, in place of the device with
  // its deviceid if there is one, else evicting the one heard from least
  // recently when the registry is full.
  void Store(CPending& pending);

  std::size_t Size() const { return m_index.size(); }
  // Devices stored since the registry was made, replacements and evictions included.
  std::uint64_t Stores() const { return m_stores; }
  void Clear();

  // Calls visit(const DeviceInfo&) for each device in deviceid order.
  template <class Visit>
  void VisitInIdOrder(Visit&& visit) const {
    for (const auto& entry : m_index) visit(*entry.second);
  }

  std::map<std::string, DeviceInfo> Copy() const;

 private:
  Order m_order;
  Index m_index;
  std::uint64_t m_stores = 0;
};
