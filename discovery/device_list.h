// The device list: the registry as one compact JSON text.
#pragma once

#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "discovery/device_info.h"

// Appends one device node, its seven members in list order, to the list;
// room for it must be reserved.
void AppendDeviceNode(std::vector<boost::property_tree::ptree>& list, const DeviceInfo& device);

// "[{...},{...}]" for a list with nodes, the two quotation marks for an empty
// one: what PropertyTree's JSON writer makes of the list in compact form.
std::string WriteDeviceList(const std::vector<boost::property_tree::ptree>& list);
