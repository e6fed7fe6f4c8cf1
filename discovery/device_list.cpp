#include "discovery/device_list.h"

#include <charconv>
#include <cstring>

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

// An object's bytes but its escaped text values: braces, commas, names, quotation marks, port.
std::size_t ObjectFrameBytes(std::uint32_t port) {
  char digits[10];
  std::size_t size = 2 + kDeviceTextFieldCount;  // braces, commas
  for (const SDeviceTextField& field : kDeviceTextFields) size += MemberSize(field.m_name, 0);
  return size + MemberSize(kDevicePortName, PortDigits(port, digits).size());
}

}  // namespace

std::size_t DeviceListObjectBytes(const SDeviceInfo& device) {
  std::size_t size = ObjectFrameBytes(device.port);
  for (const SDeviceTextField& field : kDeviceTextFields) size += JsonEscapedSize(device.*field.m_member);
  return size;
}

std::size_t SnapshotBytes(const SDeviceInfo& device) {
  std::size_t bytes = 0;
  for (const SDeviceTextField& field : kDeviceTextFields) bytes += (device.*field.m_member).size();
  return bytes;
}

void CDeviceSnapshot::Reserve(std::size_t devices, std::size_t bytes) {
  m_entries.reserve(devices);
  m_bytes.reserve(bytes);
}

void CDeviceSnapshot::Add(const SDeviceInfo& device, Duration silent) {
  SEntry& entry = m_entries.emplace_back();
  entry.m_offset = m_bytes.size();
  for (int i = 0; i < kDeviceTextFieldCount; ++i) {
    const std::string& text = device.*kDeviceTextFields[i].m_member;
    entry.m_sizes[i] = static_cast<std::uint32_t>(text.size());
    m_bytes += text;
  }
  entry.m_port = device.port;
  entry.m_silent = silent;
}

std::string_view CDeviceSnapshot::Text(std::size_t device, int field) const {
  const SEntry& entry = m_entries[device];
  std::size_t at = entry.m_offset;
  for (int i = 0; i < field; ++i) at += entry.m_sizes[i];
  return std::string_view(m_bytes).substr(at, entry.m_sizes[field]);
}

// The text is sized exactly first and then written through a pointer: a
// list of several MiB, mostly escapes, grown a byte at a time took several
// times as long.
std::string WriteDeviceList(const CDeviceSnapshot& snapshot) {
  if (snapshot.m_entries.empty()) return "\"\"";
  char digits[10];
  std::size_t objects = JsonEscapedSize(snapshot.m_bytes);
  for (const CDeviceSnapshot::SEntry& entry : snapshot.m_entries) objects += ObjectFrameBytes(entry.m_port);
  const std::size_t size = DeviceListBytes(snapshot.m_entries.size(), objects);
  std::string out(size, '\0');
  char* to = out.data();
  *to++ = '[';
  std::string_view bytes = snapshot.m_bytes;
  for (const CDeviceSnapshot::SEntry& entry : snapshot.m_entries) {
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
