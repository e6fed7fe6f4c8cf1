#include "discovery/device_list.h"

#include <mutex>

#include "discovery/device_finder.h"

namespace pt = boost::property_tree;

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Appends a value with the device list's escaping. It is byte for byte what
// PropertyTree's JSON writer does (a unit test holds the two side by side).
void AppendEscaped(std::string& out, const std::string& value) {
  for (unsigned char c : value) {
    if (c == 0x20 || c == 0x21 || (c >= 0x23 && c <= 0x2E) || (c >= 0x30 && c <= 0x5B) || c >= 0x5D) {
      out += static_cast<char>(c);
      continue;
    }
    out += '\\';
    switch (c) {
      case '"': out += '"'; break;
      case '/': out += '/'; break;
      case '\\': out += '\\'; break;
      case 0x08: out += 'b'; break;
      case 0x09: out += 't'; break;
      case 0x0A: out += 'n'; break;
      case 0x0C: out += 'f'; break;
      case 0x0D: out += 'r'; break;
      default:
        out += "u00";
        out += kHexDigits[c >> 4];
        out += kHexDigits[c & 0x0F];
    }
  }
}

// ptree copies whatever it is given (it has no move operations), so each
// member is copied in once from a ready-made empty member and then given its value.
void AppendMember(pt::ptree& node, const pt::ptree::value_type& empty, const std::string& value) {
  node.push_back(empty)->second.data() = value;
}

const pt::ptree::value_type& Member(int index) {
  static const pt::ptree::value_type kMembers[] = {
      {"ip", pt::ptree()},      {"local_ip", pt::ptree()}, {"remote_ip", pt::ptree()}, {"deviceid", pt::ptree()},
      {"devname", pt::ptree()}, {"qxversion", pt::ptree()}, {"port", pt::ptree()},
  };
  return kMembers[index];
}

// Keys, quotation marks, colons, commas and braces of one device's object.
constexpr std::size_t kObjectFrame = 98;

}  // namespace

void AppendDeviceNode(DeviceNodes& list, const DeviceInfo& device) {
  // The node is made in place (the caller reserves the room); its members go
  // in as its children in list order, the port as plain decimal digits
  // whatever locale a script has set.
  pt::ptree& node = list.m_nodes.emplace_back();
  AppendMember(node, Member(0), device.ip);
  AppendMember(node, Member(1), device.local_ip);
  AppendMember(node, Member(2), device.remote_ip);
  AppendMember(node, Member(3), device.deviceid);
  AppendMember(node, Member(4), device.devname);
  AppendMember(node, Member(5), device.qxversion);
  AppendMember(node, Member(6), std::to_string(device.port));
  list.m_textSize += kObjectFrame + 10 + device.ip.size() + device.local_ip.size() + device.remote_ip.size() +
                     device.deviceid.size() + device.devname.size() + device.qxversion.size();
}

// The list is a vector of device nodes and its text is written here rather
// than by write_json. The bytes are the same, but write_json needs the nodes
// as children of one list node, whose ordered key index costs a tree descent
// per device, grows a string stream, makes a string per escaped value and
// copies its output once more to drop the wrapper; with it the cost per
// device rose by more than half from 1k to 100k devices (bench/discovery).
// Releasing each node right after writing it frees memory that is still in
// the cache; freed at the end, a large list is cold again.
std::string WriteDeviceList(DeviceNodes&& list) {
  if (list.m_nodes.empty()) return "\"\"";
  std::string out;
  out.reserve(list.m_textSize + list.m_textSize / 8);
  out += '[';
  for (auto device = list.m_nodes.begin(); device != list.m_nodes.end(); ++device) {
    if (device != list.m_nodes.begin()) out += ',';
    out += '{';
    for (auto member = device->begin(); member != device->end(); ++member) {
      if (member != device->begin()) out += ',';
      out += '"';
      out += member->first;  // plain words, nothing to escape
      out += "\":\"";
      AppendEscaped(out, member->second.data());
      out += '"';
    }
    out += '}';
    device->clear();
  }
  out += ']';
  return out;
}

std::map<std::string, DeviceInfo> CQXDeviceFinder::GetDevices() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_devices;
}

std::string CQXDeviceFinder::GetDevicesJSON() {
  DeviceNodes list;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    list.m_nodes.reserve(m_devices.size());
    for (const auto& entry : m_devices) AppendDeviceNode(list, entry.second);
  }
  return WriteDeviceList(std::move(list));
}
