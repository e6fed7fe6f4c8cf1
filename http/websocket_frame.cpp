#include "http/websocket_frame.h"

#include <cstring>

#include "http/limits.h"

long DecodeWebSocketHeader(const unsigned char* buf, std::size_t len, SWebSocketFrame* frame) {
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
  if (payload > kMaxBodyCap) return kFrameBad;
  if (f.masked) {
    if (len < pos + 4) return kFrameIncomplete;
    for (int i = 0; i < 4; ++i) f.mask[i] = buf[pos + i];
    pos += 4;
  }
  f.headerLength = pos;
  f.payloadLength = std::size_t(payload);
  *frame = f;
  return long(pos);
}

long DecodeWebSocketFrame(const unsigned char* buf, std::size_t len, SWebSocketFrame* frame) {
  SWebSocketFrame f;
  const long header = DecodeWebSocketHeader(buf, len, &f);
  if (header <= 0) return header;
  if (len - f.headerLength < f.payloadLength) return kFrameIncomplete;
  *frame = f;
  return long(f.headerLength + f.payloadLength);
}

void UnmaskPayload(unsigned char* payload, std::size_t length, const unsigned char mask[4]) {
  // Sixteen bytes at a time, in the vector registers every x86-64 and
  // AArch64 has: the echo path unmasks every byte a client sends.
  using SBlock = std::uint8_t __attribute__((vector_size(16)));
  unsigned char pattern[16];
  for (int i = 0; i < 16; i += 4) std::memcpy(pattern + i, mask, 4);
  SBlock key;
  std::memcpy(&key, pattern, 16);
  std::size_t i = 0;
  for (; i + 32 <= length; i += 32) {
    SBlock a, b;
    std::memcpy(&a, payload + i, 16);
    std::memcpy(&b, payload + i + 16, 16);
    a ^= key;
    b ^= key;
    std::memcpy(payload + i, &a, 16);
    std::memcpy(payload + i + 16, &b, 16);
  }
  // Short messages, the common ones, a word at a time.
  std::uint64_t key8;
  std::memcpy(&key8, &key, 8);
  for (; i + 8 <= length; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, payload + i, 8);
    w ^= key8;
    std::memcpy(payload + i, &w, 8);
  }
  for (; i < length; ++i) payload[i] ^= mask[i & 3];
}
