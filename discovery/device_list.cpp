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
}

void CDeviceSnapshot::Reserve(std::size_t devices, std::size_t bytes) {
  m_entries.reserve(devices);
  m_bytes.reserve(bytes);
}

void CDeviceSnapshot::Add(const DeviceInfo& device) {
  const std::string* fields[kTextFields] = {&device.ip,      &device.local_ip, &device.remote_ip,
                                            &device.deviceid, &device.devname,  &device.qxversion};
  Entry& entry = m_entries.emplace_back();
  for (int i = 0; i < kTextFields; ++i) {
    entry.m_sizes[i] = static_cast<std::uint32_t>(fields[i]->size());
    m_bytes += *fields[i];
  }
  entry.m_port = device.port;
}

namespace {

// Appends the objects of the nodes to the list's text ("[" so far for none),
// then releases the nodes.
void WriteNodes(std::string& out, DeviceNodes& list) {
  for (pt::ptree& device : list.m_nodes) {
    if (out.size() > 1) out += ',';
    out += '{';
    for (auto member = device.begin(); member != device.end(); ++member) {
      if (member != device.begin()) out += ',';
      out += '"';
      out += member->first;  // plain words, nothing to escape
      out += "\":\"";
      AppendEscaped(out, member->second.data());
      out += '"';
    }
    out += '}';
  }
  list.m_nodes.clear();
}

// Devices whose nodes are built and written in one go: their nodes (about two
// dozen small blocks each) stay in the cache between the two steps, and the
// freed blocks are taken again by the next chunk's nodes.
constexpr std::size_t kChunk = 64;

}  // namespace

// The text is written here rather than by write_json. The bytes are the same,
// but write_json needs the nodes as children of one list node, whose ordered
// key index costs a tree descent per device, grows a string stream, makes a
// string per escaped value and copies its output once more to drop the
// wrapper.
std::string WriteDeviceList(const CDeviceSnapshot& snapshot) {
  if (snapshot.Empty()) return "\"\"";
  const std::size_t least = 2 + snapshot.m_entries.size() * (kObjectFrame + 10) + snapshot.m_bytes.size();
  std::string out;
  out.reserve(least + least / 8);
  out += '[';
  DeviceNodes nodes;
  nodes.m_nodes.reserve(kChunk);
  DeviceInfo device;
  std::size_t at = 0;
  for (std::size_t i = 0; i < snapshot.m_entries.size(); ++i) {
    const CDeviceSnapshot::Entry& entry = snapshot.m_entries[i];
    std::string* fields[CDeviceSnapshot::kTextFields] = {&device.ip,      &device.local_ip, &device.remote_ip,
                                                          &device.deviceid, &device.devname,  &device.qxversion};
    for (int f = 0; f < CDeviceSnapshot::kTextFields; ++f) {
      fields[f]->assign(snapshot.m_bytes, at, entry.m_sizes[f]);
      at += entry.m_sizes[f];
    }
    device.port = entry.m_port;
    AppendDeviceNode(nodes, device);
    if (nodes.m_nodes.size() == kChunk) WriteNodes(out, nodes);
  }
  WriteNodes(out, nodes);
  out += ']';
  return out;
}

std::map<std::string, DeviceInfo> CQXDeviceFinder::GetDevices() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_devices;
}

// Under the lock the registry is only copied, into one packed snapshot; its
// device nodes are built afterwards, a chunk at a time, each chunk written
// while its nodes are still in the cache. Built all at once under the lock,
// the nodes of a large registry (some two dozen small blocks per device)
// outgrew the caches and the cost per device more than doubled from 1k to
// 100k devices (bench/discovery); the listeners also waited for all of it.
// The snapshot is taken at one moment, so the list stays consistent.
std::string CQXDeviceFinder::GetDevicesJSON() {
  CDeviceSnapshot snapshot;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::size_t bytes = 0;
    for (const auto& entry : m_devices) {
      const DeviceInfo& d = entry.second;
      bytes += d.ip.size() + d.local_ip.size() + d.remote_ip.size() + d.deviceid.size() + d.devname.size() +
               d.qxversion.size();
    }
    snapshot.Reserve(m_devices.size(), bytes);
    for (const auto& entry : m_devices) snapshot.Add(entry.second);
  }
  return WriteDeviceList(snapshot);
}
