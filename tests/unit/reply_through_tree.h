// A reply read the long way: PropertyTree's read_json builds the whole tree
// and the five members are looked up in it. The oracle that ReadReply is held
// against in the unit tests and the fuzz target; it knows nothing of the
// reader's bounds on fields and nesting, which callers check on their own.
#pragma once

#include <optional>
#include <sstream>
#include <string>

#include <boost/property_tree/json_parser.hpp>

#include "discovery/datagrams.h"

inline std::optional<SDeviceInfo> ReadReplyThroughTree(const std::string& text) {
  namespace pt = boost::property_tree;
  pt::ptree tree;
  try {
    std::istringstream stream(text);
    pt::read_json(stream, tree);
  } catch (const pt::json_parser_error&) {
    return std::nullopt;
  }
  auto member = [&tree](const char* key) -> std::optional<std::string> {
    auto child = tree.find(key);
    if (child == tree.not_found()) return std::nullopt;
    return child->second.data();
  };
  auto id = member("deviceid"), ip = member("ip"), name = member("devname"), version = member("qxversion"),
       port = member("port");
  if (!id || !ip || !name || !version || !port) return std::nullopt;
  std::optional<std::uint32_t> portValue = ReadPortText(*port);
  if (!portValue) return std::nullopt;
  return SDeviceInfo{*ip, "", "", *id, *name, *version, *portValue};
}

inline bool FieldsWithinCap(const SDeviceInfo& reply) {
  for (const std::string* text : {&reply.deviceid, &reply.ip, &reply.devname, &reply.qxversion})
    if (text->size() > kMaxFieldBytes) return false;
  return true;
}
