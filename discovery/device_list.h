// The device list: the registry as one compact JSON text.
#pragma once

#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "discovery/device_info.h"

// The device nodes of a list, and the least length of its text.
struct DeviceNodes {
  std::vector<boost::property_tree::ptree> m_nodes;
  std::size_t m_textSize = 2;
};

// Appends one device node, its seven members in list order; room for it must
// be reserved in m_nodes.
void AppendDeviceNode(DeviceNodes& list, const DeviceInfo& device);

// "[{...},{...}]" for a list with nodes, the two quotation marks for an empty
// one: what PropertyTree's JSON writer makes of the list in compact form.
// Each node's children are released as soon as it has been written.
std::string WriteDeviceList(DeviceNodes&& list);
