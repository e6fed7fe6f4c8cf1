// The device list: the registry as one compact JSON text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "discovery/device_info.h"

// The registry's values at one moment, packed: the bytes of every device's
// text fields back to back, and per device their lengths and its port. Taken
// under the finder's lock, written out after it.
class CDeviceSnapshot {
 public:
  struct Entry {
    std::uint32_t m_sizes[kDeviceTextFieldCount];
    std::uint32_t m_port;
  };

  // Room for `devices` entries and `bytes` bytes of text.
  void Reserve(std::size_t devices, std::size_t bytes);
  void Add(const DeviceInfo& device);

 private:
  friend std::string WriteDeviceList(const CDeviceSnapshot& snapshot);
  std::string m_bytes;
  std::vector<Entry> m_entries;
};

// Bytes of text fields a device adds to a snapshot.
std::size_t SnapshotBytes(const DeviceInfo& device);

// "[{...},{...}]", one object per device with its seven members in list
// order, every value a string; the two quotation marks "" for no device.
// Byte for byte what PropertyTree's compact JSON writer makes of such a list.
std::string WriteDeviceList(const CDeviceSnapshot& snapshot);
