// The device list: the registry as one compact JSON text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "discovery/device_info.h"

// The registry's values at one moment, packed: the bytes of every device's six
// text fields back to back, and per device their lengths and its port.
class CDeviceSnapshot {
 public:
  static constexpr int kTextFields = 6;
  struct Entry {
    std::uint32_t m_sizes[kTextFields];
    std::uint32_t m_port;
  };

  // Room for `devices` entries and `bytes` bytes of text.
  void Reserve(std::size_t devices, std::size_t bytes);
  void Add(const DeviceInfo& device);
  bool Empty() const { return m_entries.empty(); }

 private:
  friend std::string WriteDeviceList(const CDeviceSnapshot& snapshot);
  std::string m_bytes;
  std::vector<Entry> m_entries;
};

// Device nodes of a list.
struct DeviceNodes {
  std::vector<boost::property_tree::ptree> m_nodes;
};

// Appends one device node, its seven members in list order; room for it must
// be reserved in m_nodes.
void AppendDeviceNode(DeviceNodes& list, const DeviceInfo& device);

// "[{...},{...}]" for a snapshot with devices, the two quotation marks for an
// empty one: what PropertyTree's JSON writer makes of the snapshot's device
// nodes, in compact form, as children of one list node.
std::string WriteDeviceList(const CDeviceSnapshot& snapshot);
