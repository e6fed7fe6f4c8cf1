// Feeds arbitrary bytes to the head parser, the chunked body decoder, the
// target decoder and the frame decoder; the input sits in a buffer of exactly
// its size so an over-read is seen.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "http/chunked_body.h"
#include "http/request_parser.h"
#include "http/request_target.h"
#include "http/websocket_frame.h"

namespace {

std::unique_ptr<char[]> ExactCopy(const char* data, std::size_t size) {
  std::unique_ptr<char[]> buf(new char[size ? size : 1]);
  std::memcpy(buf.get(), data, size);
  return buf;
}

std::uint64_t Hash(const std::uint8_t* data, std::size_t size) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
  return h;
}

void CheckStep(const SChunkedStep& step, std::size_t len) {
  if (step.produced > step.used || step.used > len) __builtin_trap();
}

// One decode of the whole body into a buffer of its own, against pieces of
// random sizes decoded in place in a buffer that grows and moves, as the
// engine keeps it: both must end alike, with the same body and the same end.
void CheckChunked(const char* data, std::size_t size, std::uint64_t seed) {
  const std::size_t cap = (seed & 1) ? kMaxBodyBytes : std::size_t(seed >> 1) % 512;
  std::unique_ptr<char[]> in = ExactCopy(data, size);
  std::unique_ptr<char[]> out(new char[size ? size : 1]);
  SChunkedBody whole;
  const SChunkedStep w = DecodeChunkedBody(&whole, in.get(), size, out.get(), cap);
  CheckStep(w, size);
  if (whole.decoded != w.produced || whole.decoded > cap) __builtin_trap();

  std::string grown;
  std::size_t taken = 0, bodyEnd = 0;
  SChunkedBody parts;
  EChunkedResult result = EChunkedResult::kMore;
  for (std::size_t fed = 0; fed < size && result == EChunkedResult::kMore;) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    std::size_t piece = (seed >> 33) % ((seed >> 60) < 2 ? 2 : 97) + 1;
    if (piece > size - fed) piece = size - fed;
    grown.append(data + fed, piece);
    fed += piece;
    std::unique_ptr<char[]> buf = ExactCopy(grown.data(), grown.size());
    const SChunkedStep s = DecodeChunkedBody(&parts, buf.get() + taken, grown.size() - taken, buf.get() + bodyEnd, cap);
    CheckStep(s, grown.size() - taken);
    grown.assign(buf.get(), grown.size());
    taken += s.used;
    bodyEnd += s.produced;
    result = s.result;
    if (result == EChunkedResult::kMore && taken != grown.size()) __builtin_trap();
  }
  if (result != w.result) __builtin_trap();
  if (result == EChunkedResult::kComplete && taken != w.used) __builtin_trap();
  if ((result == EChunkedResult::kComplete || result == EChunkedResult::kMore) &&
      (bodyEnd != w.produced || std::memcmp(grown.data(), out.get(), bodyEnd) != 0))
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<char[]> buf = ExactCopy(reinterpret_cast<const char*>(data), size);
  SRequestHead head;
  const long n = ParseRequestHead(buf.get(), size, &head);
  if (n > 0) {
    if (std::size_t(n) > size || head.headerCount > kMaxHeaders) __builtin_trap();
    if (head.chunked && head.contentLength != 0) __builtin_trap();
    // Every view is of the head's own bytes, the Host value an absolute-form
    // target stands in for too; and a parse of the same bytes at dispatch,
    // under the largest cap, makes the same views.
    const char* end = buf.get() + n;
    auto inHead = [&](std::string_view v) { return v.data() >= buf.get() && v.data() + v.size() <= end; };
    if (!inHead(head.method) || !inHead(head.target)) __builtin_trap();
    SRequestHead again;
    if (ParseRequestHead(buf.get(), std::size_t(n), &again, kMaxBodyCap) != n) __builtin_trap();
    if (again.target.data() != head.target.data() || again.target.size() != head.target.size() ||
        again.headerCount != head.headerCount)
      __builtin_trap();
    for (int i = 0; i < head.headerCount; ++i) {
      const SHeaderView& h = head.headers[i];
      if (!inHead(h.name) || !inHead(h.value) || h.name.empty()) __builtin_trap();
      if (again.headers[i].value.data() != h.value.data() || again.headers[i].value.size() != h.value.size())
        __builtin_trap();
    }
    STarget target;
    SplitTarget(head.target, &target);
    if (target.uri.empty()) __builtin_trap();
  }
  // A scan that resumes over the whole must agree with one scan of everything.
  SHeadScan scan;
  SRequestHead first;
  if (ParseRequestHead(buf.get(), size / 2, &scan, &first, kMaxBodyBytes) == kHeadIncomplete &&
      ParseRequestHead(buf.get(), size, &scan, &first, kMaxBodyBytes) != n)
    __builtin_trap();
  // The body behind a chunked head, or else the whole input taken as one.
  const std::size_t bodyAt = n > 0 && head.chunked ? std::size_t(n) : 0;
  CheckChunked(buf.get() + bodyAt, size - bodyAt, Hash(data, size));
  SWebSocketFrame frame;
  const long f = DecodeWebSocketFrame(reinterpret_cast<const unsigned char*>(buf.get()), size, &frame);
  if (f > 0 && (std::size_t(f) > size || frame.headerLength + frame.payloadLength != std::size_t(f))) __builtin_trap();
  return 0;
}
