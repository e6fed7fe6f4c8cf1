// The reply reader against the long way round: PropertyTree's read_json
// builds the whole tree and the five members are looked up in it. The two
// must agree on every datagram, but for the two bounds the reader adds (text
// fields of at most kMaxFieldBytes, nesting of at most kMaxJsonDepth), which
// are checked here on their own. A reply read must also read back the same
// from the text MakeReplyText makes of it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>

#include <boost/property_tree/json_parser.hpp>

#include "discovery/datagrams.h"
#include "discovery/json_members.h"

namespace {

namespace pt = boost::property_tree;

// Deepest nesting of containers outside strings, counted without the reader's help.
int Depth(const std::string& text) {
  int depth = 0, deepest = 0;
  bool quoted = false, escaped = false;
  for (char c : text) {
    if (quoted) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') quoted = true;
    if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    if ((c == ']' || c == '}') && depth > 0) --depth;
  }
  return deepest;
}

struct TreeReply {
  std::string texts[4];  // deviceid, ip, devname, qxversion
  std::uint32_t port;
};

std::optional<TreeReply> ReadThroughTree(const std::string& text) {
  pt::ptree tree;
  try {
    std::istringstream stream(text);
    pt::read_json(stream, tree);
  } catch (const pt::json_parser_error&) {
    return std::nullopt;
  }
  TreeReply reply;
  const char* names[] = {"deviceid", "ip", "devname", "qxversion"};
  for (int i = 0; i < 4; ++i) {
    auto child = tree.find(names[i]);
    if (child == tree.not_found()) return std::nullopt;
    reply.texts[i] = child->second.data();
  }
  auto port = tree.find("port");
  if (port == tree.not_found()) return std::nullopt;
  const std::optional<std::uint32_t> value = ReadPortText(port->second.data());
  if (!value) return std::nullopt;
  reply.port = *value;
  return reply;
}

bool Same(const DeviceInfo& a, const DeviceInfo& b) {
  return a.deviceid == b.deviceid && a.ip == b.ip && a.devname == b.devname && a.qxversion == b.qxversion &&
         a.port == b.port && a.local_ip.empty() && a.remote_ip.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view datagram = DatagramText(reinterpret_cast<const char*>(data), size);
  const std::string text(datagram);
  const std::optional<DeviceInfo> read = ReadReply(datagram);
  const int depth = Depth(text);
  if (depth > kMaxJsonDepth) {
    if (read) __builtin_trap();
    // The tree's reader recurses per level: only where a thread's stack surely holds it.
    if (depth > 1000) return 0;
  }
  const std::optional<TreeReply> tree = ReadThroughTree(text);
  bool withinBounds = depth <= kMaxJsonDepth;
  if (tree)
    for (const std::string& field : tree->texts) withinBounds = withinBounds && field.size() <= kMaxFieldBytes;
  if (read.has_value() != (tree.has_value() && withinBounds)) __builtin_trap();
  if (!read) return 0;
  if (read->deviceid != tree->texts[0] || read->ip != tree->texts[1] || read->devname != tree->texts[2] ||
      read->qxversion != tree->texts[3] || read->port != tree->port)
    __builtin_trap();
  const std::optional<DeviceInfo> again = ReadReply(MakeReplyText(*read));
  if (!again || !Same(*again, *read)) __builtin_trap();
  return 0;
}
