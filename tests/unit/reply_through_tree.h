// A reply read the long way: PropertyTree's read_json builds the whole tree
// and the five members are looked up in it (ReadTopMembersThroughTree). The
// oracle that ReadReply is held against in the unit tests and the fuzz
// target; it knows nothing of the reader's bounds on fields and nesting,
// which callers check on their own.
#pragma once

#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "discovery/datagrams.h"
#include "discovery/json_members.h"

inline std::optional<SDeviceInfo> ReadReplyThroughTree(const std::string& text) {
  static constexpr std::string_view kNames[] = {"deviceid", "ip", "devname", "qxversion", "port"};
  std::string v[std::size(kNames)];
  if (!ReadTopMembersThroughTree(text, kNames, v)) return std::nullopt;
  std::optional<std::uint32_t> port = ReadPortText(v[4]);
  if (!port) return std::nullopt;
  return SDeviceInfo{v[1], "", "", v[0], v[2], v[3], *port};
}

inline bool FieldsWithinCap(const SDeviceInfo& reply) {
  for (const std::string* text : {&reply.deviceid, &reply.ip, &reply.devname, &reply.qxversion})
    if (text->size() > kMaxFieldBytes) return false;
  return true;
}
