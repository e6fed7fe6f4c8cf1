#include "discovery/device_list.h"

#include <charconv>
#include <mutex>

#include "discovery/device_finder.h"
#include "discovery/json_escape.h"

namespace {

// Keys, quotation marks, colons, commas and braces of one device's object.
constexpr std::size_t ObjectFrame() {
  std::size_t size = 2 + 7 * 5 + 6;  // braces, per member "":"", commas between them
  for (const DeviceTextField& field : kDeviceTextFields) size += std::char_traits<char>::length(field.m_name);
  return size + std::char_traits<char>::length(kDevicePortName);
}

void AppendMember(std::string& out, const char* name, std::string_view value) {
  out += '"';
  out += name;  // plain words, nothing to escape
  out += "\":\"";
  AppendJsonEscaped(out, value);
  out += '"';
}

}  // namespace

std::size_t SnapshotBytes(const DeviceInfo& device) {
  std::size_t bytes = 0;
  for (const DeviceTextField& field : kDeviceTextFields) bytes += (device.*field.m_member).size();
  return bytes;
}

void CDeviceSnapshot::Reserve(std::size_t devices, std::size_t bytes) {
  m_entries.reserve(devices);
  m_bytes.reserve(bytes);
}

void CDeviceSnapshot::Add(const DeviceInfo& device) {
  Entry& entry = m_entries.emplace_back();
  for (int i = 0; i < kDeviceTextFieldCount; ++i) {
    const std::string& text = device.*kDeviceTextFields[i].m_member;
    entry.m_sizes[i] = static_cast<std::uint32_t>(text.size());
    m_bytes += text;
  }
  entry.m_port = device.port;
}

std::string WriteDeviceList(const CDeviceSnapshot& snapshot) {
  if (snapshot.m_entries.empty()) return "\"\"";
  const std::size_t least = 2 + snapshot.m_entries.size() * (ObjectFrame() + 11) + snapshot.m_bytes.size();
  std::string out;
  out.reserve(least + least / 8);
  out += '[';
  std::string_view bytes = snapshot.m_bytes;
  for (const CDeviceSnapshot::Entry& entry : snapshot.m_entries) {
    if (out.size() > 1) out += ',';
    out += '{';
    for (int i = 0; i < kDeviceTextFieldCount; ++i) {
      AppendMember(out, kDeviceTextFields[i].m_name, bytes.substr(0, entry.m_sizes[i]));
      bytes.remove_prefix(entry.m_sizes[i]);
      out += ',';
    }
    // Plain decimal digits whatever locale a script has set.
    char digits[10];
    const char* end = std::to_chars(digits, digits + sizeof digits, entry.m_port).ptr;
    AppendMember(out, kDevicePortName, std::string_view(digits, static_cast<std::size_t>(end - digits)));
    out += '}';
  }
  out += ']';
  return out;
}

std::map<std::string, DeviceInfo> CQXDeviceFinder::GetDevices() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_registry.Copy();
}

// Under the lock the registry is only copied, into one packed snapshot taken
// at one moment, so the list stays consistent; the text is written after the
// lock is let go, so listeners do not wait for it.
std::string CQXDeviceFinder::GetDevicesJSON() {
  CDeviceSnapshot snapshot;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::size_t bytes = 0;
    m_registry.VisitInIdOrder([&bytes](const DeviceInfo& device) { bytes += SnapshotBytes(device); });
    snapshot.Reserve(m_registry.Size(), bytes);
    m_registry.VisitInIdOrder([&snapshot](const DeviceInfo& device) { snapshot.Add(device); });
  }
  return WriteDeviceList(snapshot);
}
