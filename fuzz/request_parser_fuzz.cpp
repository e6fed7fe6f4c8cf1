// Feeds arbitrary bytes to the head parser, the target decoder and the frame
// decoder; the input sits in a buffer of exactly its size so an over-read is seen.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "http/request_parser.h"
#include "http/request_target.h"
#include "http/websocket_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<char[]> buf(new char[size ? size : 1]);
  std::memcpy(buf.get(), data, size);
  SRequestHead head;
  const long n = ParseRequestHead(buf.get(), size, &head);
  if (n > 0) {
    if (std::size_t(n) > size || head.headerCount > kMaxHeaders) __builtin_trap();
    STarget target;
    SplitTarget(head.target, &target);
  }
  // A scan that resumes over the whole must agree with one scan of everything.
  SHeadScan scan;
  SRequestHead first;
  if (ParseRequestHead(buf.get(), size / 2, &scan, &first, kMaxBodyBytes) == kHeadIncomplete &&
      ParseRequestHead(buf.get(), size, &scan, &first, kMaxBodyBytes) != n)
    __builtin_trap();
  SWebSocketFrame frame;
  const long f = DecodeWebSocketFrame(reinterpret_cast<const unsigned char*>(buf.get()), size, &frame);
  if (f > 0 && (std::size_t(f) > size || frame.headerLength + frame.payloadLength != std::size_t(f))) __builtin_trap();
  return 0;
}
