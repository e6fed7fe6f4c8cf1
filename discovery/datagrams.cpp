/*
 * Turns discovery messages into text and back, along with the port and address formats they use.
 * Replies are written and read through one compile-time table built from kDeviceTextFields, so
 * both directions share the same names and order. The readers pass a name list to ReadTopMembers,
 * take the values back by the same index, and return nothing as soon as a value fails its check.
 * No mutable state is shared, so calls may come in any order.
 */
#include "discovery/datagrams.h"

#include <array>

#include "discovery/json_escape.h"
#include "discovery/json_members.h"

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The reply's members: the text fields that come from a reply, then the port.
struct SReplyMembers {
  // One slot longer than m_texts: the last name is the port's, which has no text member to pair
  // with.
  std::array<std::string_view, 5> m_names;
  std::array<std::string SDeviceInfo::*, 4> m_texts;
};

constexpr SReplyMembers MakeReplyMembers() {
  SReplyMembers members{};
  std::size_t n = 0;
  // Exactly four fields must be marked m_fromReply. A fifth would index past m_texts and stop
  // compilation; with fewer, the port name would miss slot kPortMember.
  for (const SDeviceTextField& field : kDeviceTextFields) {
    if (!field.m_fromReply) continue;
    members.m_names[n] = field.m_name;
    members.m_texts[n] = field.m_member;
    ++n;
  }
  members.m_names[n] = kDevicePortName;
  return members;
}

constexpr SReplyMembers kReply = MakeReplyMembers();
constexpr std::size_t kPortMember = kReply.m_texts.size();

}  // namespace

std::string MakeHelloText(std::string_view ip, std::uint32_t port) {
  std::string text;
  text.reserve(32);
  text.append("{\"ip\":\"").append(ip).append("\",\"port\":").append(std::to_string(port)).append("}");
  return text;
}

std::optional<SHello> ReadHello(std::string_view text) {
  static constexpr std::string_view kNames[] = {"ip", "port"};
  std::string values[2];
  if (!ReadTopMembers(text, kNames, values)) return std::nullopt;
  const std::optional<std::uint32_t> port = ReadPortText(values[1]);
  // ReadPortText accepts any 32-bit value, so 65536 gets through it and is refused here.
  if (!port || *port > 65535) return std::nullopt;
  return SHello{std::move(values[0]), *port};
}

std::string MakeReplyText(const SDeviceInfo& device) {
  std::string text = "{";
  for (std::size_t i = 0; i < kReply.m_texts.size(); ++i) {
    text.append("\"").append(kReply.m_names[i]).append("\":\"");
    AppendJsonEscaped(text, device.*kReply.m_texts[i]);
    // The comma is right even after the last text, because the port always follows.
    text.append("\",");
  }
  text.append("\"").append(kReply.m_names[kPortMember]).append("\":").append(std::to_string(device.port));
  return text + "}";
}

std::optional<SDeviceInfo> ReadReply(std::string_view text) {
  std::string values[kReply.m_names.size()];
  if (!ReadTopMembers(text, kReply.m_names, values)) return std::nullopt;
  const std::optional<std::uint32_t> port = ReadPortText(values[kPortMember]);
  if (!port) return std::nullopt;
  SDeviceInfo info;
  for (std::size_t i = 0; i < kReply.m_texts.size(); ++i) {
    if (values[i].size() > kMaxFieldBytes) return std::nullopt;
    info.*kReply.m_texts[i] = std::move(values[i]);
  }
  info.port = *port;
  return info;
}

std::string_view DatagramText(const char* bytes, std::size_t size) {
  std::string_view all(bytes, size);
  // Without a NUL, find gives npos and substr keeps everything. The view points into the caller's
  // buffer.
  return all.substr(0, all.find('\0'));
}

std::optional<std::uint32_t> ReadPortText(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  const std::size_t digitsStart = i;
  std::uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
    // Checking after every digit keeps the next multiplication within 64 bits: 4294967295 passes,
    // 4294967296 does not.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  if (i == digitsStart) return std::nullopt;
  while (i < text.size() && IsSpace(text[i])) ++i;
  if (i != text.size()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::string FormatHostOrderIPv4(std::uint32_t address) {
  char text[16];
  char* at = text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    unsigned part = (address >> shift) & 0xFFu;
    if (part >= 100) *at++ = static_cast<char>('0' + part / 100);
    // Tests the whole part, not the digit, so 105 keeps its middle zero while 7 stays one digit.
    if (part >= 10) *at++ = static_cast<char>('0' + part / 10 % 10);
    *at++ = static_cast<char>('0' + part % 10);
    if (shift) *at++ = '.';
  }
  return std::string(text, at);
}
