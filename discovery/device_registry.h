// The device registry: devices by deviceid with the time each was last heard.
// At most kMaxDevices of them, and at most kMaxDeviceListBytes of device list;
// the one heard from least recently makes room for a new one. With a time to
// live, a device silent for longer is gone. Not locked itself: the finder
// guards it with its lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <string_view>

#include "discovery/device_info.h"
#include "discovery/device_list.h"

class CDeviceRegistry {
 public:
  using Clock = std::chrono::steady_clock;

  // As many devices as a large LAN has; a flood of made-up ids then costs a
  // few MiB and a device list of a few milliseconds.
  static constexpr std::size_t kMaxDevices = 4096;

 private:
  struct SEntry {
    SDeviceInfo m_device;
    Clock::time_point m_heard{};
    std::size_t m_objectBytes = 0;  // DeviceListObjectBytes(m_device)
  };
  using Order = std::list<SEntry>;  // least recently heard from first, so oldest time first
  using Index = std::map<std::string_view, Order::iterator>;  // keys view the stored deviceids

 public:
  // Devices taken out of the registry, freed when this goes (after the lock).
  class CDropped {
   private:
    friend class CDeviceRegistry;
    Order m_devices;
  };

  // A device made ready to store before the lock is taken, its list bytes
  // counted: storing it then allocates nothing, and what it replaces, evicts
  // or expires ends up in here, freed when it goes, after the lock. (Beyond
  // the first, the index nodes of devices evicted or expired are freed under
  // the lock: a cost in proportion to what goes.)
  class CPending {
   public:
    explicit CPending(SDeviceInfo&& device);

   private:
    friend class CDeviceRegistry;
    Order m_device;
    Index::node_type m_key;
    CDropped m_dropped;
    Index::node_type m_droppedKey;
  };

  // Devices not heard for longer than this expire; zero (the default): never.
  void SetTimeToLive(Clock::duration ttl) { m_ttl = ttl; }

  // Expires what has, then stores the device as heard at `now`, in place of
  // the device with its deviceid if there is one; then evicts the devices
  // heard from least recently while the registry would hold more than
  // kMaxDevices or more than kMaxDeviceListBytes of list. `now` never goes
  // back between calls (the finder reads the clock under its lock).
  void Store(CPending& pending, Clock::time_point now);

  // Takes out the devices silent at `now` for longer than the time to live,
  // looking at those alone: they are the first of the recency order.
  void Expire(Clock::time_point now, CDropped& dropped);

  std::size_t Size() const { return m_index.size(); }
  // Bytes of the device list of what the registry holds now.
  std::size_t ListBytes() const { return DeviceListBytes(m_index.size(), m_objectBytes); }
  // Devices stored since the registry was made, replacements and evictions included.
  std::uint64_t Stores() const { return m_stores; }
  // Devices taken out to make room for another, and for being silent too long.
  std::uint64_t Evictions() const { return m_evictions; }
  std::uint64_t Expiries() const { return m_expiries; }
  void Clear();

  // Calls visit(const SDeviceInfo&, Clock::time_point heard) for each device in deviceid order.
  template <class Visit>
  void VisitInIdOrder(Visit&& visit) const {
    for (const auto& entry : m_index) visit(entry.second->m_device, entry.second->m_heard);
  }

  std::map<std::string, SDeviceInfo> Copy() const;

 private:
  // Moves the device into `into`, its index node into `key` when that is empty.
  void Remove(Index::iterator at, Order& into, Index::node_type* key);

  Order m_order;
  Index m_index;
  std::size_t m_objectBytes = 0;  // of every device held
  Clock::duration m_ttl{};
  std::uint64_t m_stores = 0;
  std::uint64_t m_evictions = 0;
  std::uint64_t m_expiries = 0;
};
