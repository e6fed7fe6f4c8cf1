#include "discovery/device_list.h"

#include <charconv>
#include <cstring>
#include <mutex>

#include "discovery/device_finder.h"
#include "discovery/json_escape.h"

namespace {

// One member, "name":"value", and the room it takes.
std::size_t MemberSize(std::string_view name, std::size_t valueSize) { return name.size() + valueSize + 5; }

char* WriteMember(char* to, std::string_view name, std::string_view value) {
  *to++ = '"';
  std::memcpy(to, name.data(), name.size());  // plain words, nothing to escape
  to += name.size();
  std::memcpy(to, "\":\"", 3);
  to = WriteJsonEscaped(to + 3, value);
  *to++ = '"';
  return to;
}

// Plain decimal digits whatever locale a script has set.
std::string_view PortDigits(std::uint32_t port, char (&digits)[10]) {
  const char* end = std::to_chars(digits, digits + sizeof digits, port).ptr;
  return std::string_view(digits, static_cast<std::size_t>(end - digits));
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

// The text is sized exactly first and then written through a pointer: a
// flood can leave a list of tens of MiB, mostly escapes, and growing it a
// byte at a time took several times as long.
std::string WriteDeviceList(const CDeviceSnapshot& snapshot) {
  if (snapshot.m_entries.empty()) return "\"\"";
  char digits[10];
  std::size_t size = 2 + (snapshot.m_entries.size() - 1) + JsonEscapedSize(snapshot.m_bytes);
  for (const CDeviceSnapshot::Entry& entry : snapshot.m_entries) {
    size += 2 + kDeviceTextFieldCount;  // braces, commas
    for (const DeviceTextField& field : kDeviceTextFields) size += MemberSize(field.m_name, 0);
    size += MemberSize(kDevicePortName, PortDigits(entry.m_port, digits).size());
  }
  std::string out(size, '\0');
  char* to = out.data();
  *to++ = '[';
  std::string_view bytes = snapshot.m_bytes;
  for (const CDeviceSnapshot::Entry& entry : snapshot.m_entries) {
    if (to != out.data() + 1) *to++ = ',';
    *to++ = '{';
    for (int i = 0; i < kDeviceTextFieldCount; ++i) {
      to = WriteMember(to, kDeviceTextFields[i].m_name, bytes.substr(0, entry.m_sizes[i]));
      bytes.remove_prefix(entry.m_sizes[i]);
      *to++ = ',';
    }
    to = WriteMember(to, kDevicePortName, PortDigits(entry.m_port, digits));
    *to++ = '}';
  }
  *to++ = ']';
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
