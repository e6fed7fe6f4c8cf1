#include "discovery/device_list.h"

#include <locale>
#include <mutex>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>

#include "discovery/device_finder.h"

namespace pt = boost::property_tree;

void AppendDeviceNode(pt::ptree& list, const DeviceInfo& device) {
  // ptree has no move operations: fill the node in place instead of copying it in.
  pt::ptree& node = list.push_back(pt::ptree::value_type("", pt::ptree()))->second;
  node.put("ip", device.ip);
  node.put("local_ip", device.local_ip);
  node.put("remote_ip", device.remote_ip);
  node.put("deviceid", device.deviceid);
  node.put("devname", device.devname);
  node.put("qxversion", device.qxversion);
  // A default-constructed locale is the C++ global one, untouched by a
  // script's os.setlocale, so the port is always plain digits.
  node.put("port", device.port, pt::stream_translator<char, std::char_traits<char>, std::allocator<char>, std::uint32_t>(std::locale()));
}

std::string WriteDeviceList(pt::ptree&& list) {
  // The writer's escaping is the list's escaping byte for byte (checked by a
  // unit test over all 256 bytes), so the text is the writer's output for
  // {"": list} without the wrapper: "{\"\":" in front and "}\n" behind. A
  // list without nodes is written as a string value, hence the two quotes.
  pt::ptree root;
  root.push_back(pt::ptree::value_type("", pt::ptree()))->second.swap(list);
  std::ostringstream out;
  pt::write_json(out, root, false);
  std::string text = std::move(out).str();
  return text.substr(4, text.size() - 6);
}

std::map<std::string, DeviceInfo> CQXDeviceFinder::GetDevices() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_devices;
}

std::string CQXDeviceFinder::GetDevicesJSON() {
  pt::ptree list;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& [key, device] : m_devices) AppendDeviceNode(list, device);
  }
  return WriteDeviceList(std::move(list));
}
