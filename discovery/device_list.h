// The device list: the registry as one compact JSON text, and what one device
// adds to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/device_info.h"

// The most bytes the device list may take, escapes counted as written: the
// registry evicts the devices heard from least recently to keep within it.
// One device takes at most a few dozen KiB (kMaxFieldBytes per reply text,
// six bytes per byte escaped), so the device heard last always fits.
inline constexpr std::size_t kMaxDeviceListBytes = std::size_t{8} << 20;

// Bytes of a device's object in the list, "{...}", without the comma that
// parts it from the next.
std::size_t DeviceListObjectBytes(const SDeviceInfo& device);

// Bytes of the list of objects that together take `objects` bytes, `count` of them.
inline std::size_t DeviceListBytes(std::size_t count, std::size_t objects) {
  return count == 0 ? 2 : 2 + objects + (count - 1);
}

// The registry's values at one moment, packed: the bytes of every device's
// text fields back to back, and per device their lengths, its port and how
// long it had been silent then. Taken under the finder's lock, read after it.
class CDeviceSnapshot {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Room for `devices` entries and `bytes` bytes of text.
  void Reserve(std::size_t devices, std::size_t bytes);
  void Add(const SDeviceInfo& device, Duration silent = {});

  std::size_t Size() const { return m_entries.size(); }
  // Field `field` of kDeviceTextFields of device `device`, in list order.
  std::string_view Text(std::size_t device, int field) const;
  std::uint32_t Port(std::size_t device) const { return m_entries[device].m_port; }
  // Time since the device's last valid reply was stored, when the snapshot was taken.
  Duration Silent(std::size_t device) const { return m_entries[device].m_silent; }

 private:
  struct SEntry {
    std::size_t m_offset;
    std::uint32_t m_sizes[kDeviceTextFieldCount];
    std::uint32_t m_port;
    Duration m_silent;
  };

  friend std::string WriteDeviceList(const CDeviceSnapshot& snapshot);
  std::string m_bytes;
  std::vector<SEntry> m_entries;
};

// Bytes of text fields a device adds to a snapshot.
std::size_t SnapshotBytes(const SDeviceInfo& device);

// "[{...},{...}]", one object per device with its seven members in list
// order, every value a string; the two quotation marks "" for no device.
// Byte for byte what PropertyTree's compact JSON writer makes of such a list.
std::string WriteDeviceList(const CDeviceSnapshot& snapshot);
