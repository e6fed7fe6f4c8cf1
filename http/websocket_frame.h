// WebSocket frame decoding (RFC 6455 framing only): pure functions over bytes.
#pragma once

#include <cstddef>
#include <cstdint>

enum EWebSocketOpcode : unsigned char {
  kOpContinuation = 0x0,
  kOpText = 0x1,
  kOpBinary = 0x2,
  kOpClose = 0x8,
  kOpPing = 0x9,
  kOpPong = 0xa,
};

struct SWebSocketFrame {
  std::size_t headerLength = 0;   // bytes before the payload, mask key included
  std::size_t payloadLength = 0;
  bool masked = false;
  unsigned char mask[4] = {0, 0, 0, 0};
  unsigned char opcode = 0;
  bool fin = false;
};

constexpr long kFrameIncomplete = 0;
constexpr long kFrameBad = -1;

// Reads a frame's header only: returns its length (mask key included),
// kFrameIncomplete, or kFrameBad for a payload over kMaxBodyCap, the
// largest any server takes (its own cap is the caller's). The payload need
// not have arrived. Never reads past buf + len.
long DecodeWebSocketHeader(const unsigned char* buf, std::size_t len, SWebSocketFrame* frame);

// Returns the whole frame's length, kFrameIncomplete, or kFrameBad for a
// payload over kMaxBodyCap. Never reads past buf + len.
long DecodeWebSocketFrame(const unsigned char* buf, std::size_t len, SWebSocketFrame* frame);

// Applies the mask key in place.
void UnmaskPayload(unsigned char* payload, std::size_t length, const unsigned char mask[4]);
