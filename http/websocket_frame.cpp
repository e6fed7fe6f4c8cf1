#include "http/websocket_frame.h"

#include "http/limits.h"

long DecodeWebSocketFrame(const unsigned char* buf, std::size_t len, SWebSocketFrame* frame) {
  if (len < 2) return kFrameIncomplete;
  SWebSocketFrame f;
  f.fin = (buf[0] & 0x80) != 0;
  f.opcode = buf[0] & 0x0f;
  f.masked = (buf[1] & 0x80) != 0;
  std::uint64_t payload = buf[1] & 0x7f;
  std::size_t pos = 2;
  const std::size_t extra = payload == 126 ? 2 : payload == 127 ? 8 : 0;
  if (extra) {
    if (len < pos + extra) return kFrameIncomplete;
    payload = 0;
    for (std::size_t i = 0; i < extra; ++i) payload = (payload << 8) | buf[pos + i];
    pos += extra;
  }
  // Checked before anything is added to it, so no sum below can wrap.
  if (payload > kMaxBodyBytes) return kFrameBad;
  if (f.masked) {
    if (len < pos + 4) return kFrameIncomplete;
    for (int i = 0; i < 4; ++i) f.mask[i] = buf[pos + i];
    pos += 4;
  }
  f.headerLength = pos;
  f.payloadLength = std::size_t(payload);
  if (len - pos < f.payloadLength) return kFrameIncomplete;
  *frame = f;
  return long(pos + f.payloadLength);
}

void UnmaskPayload(unsigned char* payload, std::size_t length, const unsigned char mask[4]) {
  for (std::size_t i = 0; i < length; ++i) payload[i] ^= mask[i & 3];
}
