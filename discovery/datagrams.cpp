#include "discovery/datagrams.h"

#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

std::string MakeHelloText(std::string_view ip, std::uint32_t port) {
  std::string text;
  text.reserve(32);
  text.append("{\"ip\":\"").append(ip).append("\",\"port\":").append(std::to_string(port)).append("}");
  return text;
}

std::string_view ReplyText(const char* bytes, std::size_t size) {
  std::string_view all(bytes, size);
  return all.substr(0, all.find('\0'));
}

std::optional<std::uint32_t> ReadReplyPort(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  const std::size_t digitsStart = i;
  std::uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  if (i == digitsStart) return std::nullopt;
  while (i < text.size() && IsSpace(text[i])) ++i;
  if (i != text.size()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::optional<DeviceInfo> ReadReply(std::string_view text) {
  namespace pt = boost::property_tree;
  pt::ptree tree;
  try {
    std::istringstream stream{std::string(text)};
    pt::read_json(stream, tree);
  } catch (const pt::json_parser_error&) {
    return std::nullopt;
  }
  // A member's text is the node's own value: the literal of a number, true,
  // false or null, the content of a string, and nothing for an object or array.
  auto member = [&tree](const char* key) -> const std::string* {
    auto child = tree.find(key);
    return child == tree.not_found() ? nullptr : &child->second.data();
  };
  const std::string* deviceid = member("deviceid");
  const std::string* ip = member("ip");
  const std::string* devname = member("devname");
  const std::string* qxversion = member("qxversion");
  const std::string* port = member("port");
  if (!deviceid || !ip || !devname || !qxversion || !port) return std::nullopt;
  std::optional<std::uint32_t> portValue = ReadReplyPort(*port);
  if (!portValue) return std::nullopt;
  DeviceInfo info;
  info.ip = *ip;
  info.deviceid = *deviceid;
  info.devname = *devname;
  info.qxversion = *qxversion;
  info.port = *portValue;
  return info;
}
