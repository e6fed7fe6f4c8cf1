// The device list: the registry as one compact JSON text.
#pragma once

#include <string>

#include <boost/property_tree/ptree.hpp>

#include "discovery/device_info.h"

// Appends one device node, its seven members in list order, to the list node.
void AppendDeviceNode(boost::property_tree::ptree& list, const DeviceInfo& device);

// "[{...},{...}]" for a list with nodes, the two quotation marks for an empty
// one. Takes the nodes over.
std::string WriteDeviceList(boost::property_tree::ptree&& list);
