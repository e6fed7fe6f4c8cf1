// The reply reader against the long way round: PropertyTree's read_json
// builds the whole tree and the five members are looked up in it. The two
// must agree on every datagram, but for the two bounds the reader adds (text
// fields of at most kMaxFieldBytes, nesting of at most kMaxJsonDepth), which
// are checked here on their own. A reply read must also read back the same
// from the text MakeReplyText makes of it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "discovery/datagrams.h"
#include "discovery/json_members.h"
#include "tests/unit/reply_through_tree.h"

namespace {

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

bool Same(const SDeviceInfo& a, const SDeviceInfo& b) {
  return a.deviceid == b.deviceid && a.ip == b.ip && a.devname == b.devname && a.qxversion == b.qxversion &&
         a.port == b.port && a.local_ip.empty() && a.remote_ip.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view datagram = DatagramText(reinterpret_cast<const char*>(data), size);
  const std::string text(datagram);
  const std::optional<SDeviceInfo> read = ReadReply(datagram);
  const int depth = Depth(text);
  if (depth > kMaxJsonDepth) {
    if (read) __builtin_trap();
    // The tree's reader recurses per level: only where a thread's stack surely holds it.
    if (depth > 1000) return 0;
  }
  const std::optional<SDeviceInfo> tree = ReadReplyThroughTree(text);
  if (read.has_value() != (tree && depth <= kMaxJsonDepth && FieldsWithinCap(*tree))) __builtin_trap();
  if (!read) return 0;
  if (!Same(*read, *tree)) __builtin_trap();
  const std::optional<SDeviceInfo> again = ReadReply(MakeReplyText(*read));
  if (!again || !Same(*again, *read)) __builtin_trap();
  return 0;
}
