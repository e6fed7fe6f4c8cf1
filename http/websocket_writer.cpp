/*
 * Builds each outgoing frame in two parts, a header in a stack buffer and then the payload, both
 * appended to the caller's string. Messages and closes share that path and differ in opcode and
 * payload.
 */
#include "http/websocket_writer.h"

#include "http/utf8_check.h"
#include "http/websocket_frame.h"

// The thresholds must match those in WriteWebSocketHeader, which returns the same sizes.
std::size_t WebSocketHeaderLength(std::size_t payloadLength) {
  return payloadLength < 126 ? 2 : payloadLength < 65536 ? 4 : 10;
}

std::size_t WriteWebSocketHeader(char* header, unsigned char opcode, std::size_t length) {
  header[0] = char(0x80 | opcode);
  if (length < 126) {
    header[1] = char(length);
    return 2;
  }
  if (length < 65536) {
    header[1] = char(126);
    // High byte first: a length of 300 goes out as 126, 1, 44.
    header[2] = char(length >> 8);
    header[3] = char(length & 0xff);
    return 4;
  }
  header[1] = char(127);
  // The shift falls from 56 to 0; widening first keeps it defined where size_t has 32 bits.
  for (int i = 0; i < 8; ++i) header[2 + i] = char((std::uint64_t(length) >> (8 * (7 - i))) & 0xff);
  return 10;
}

void AppendWebSocketFrame(std::string& out, unsigned char opcode, const char* payload, std::size_t length) {
  char header[10];
  const std::size_t n = WriteWebSocketHeader(header, opcode, length);
  out.reserve(out.size() + n + length);
  out.append(header, n).append(payload, length);
}

unsigned char MessageOpcode(const char* payload, std::size_t length) {
  return IsValidUtf8(payload, length) ? kOpText : kOpBinary;
}

void AppendWebSocketMessage(std::string& out, const char* payload, std::size_t length) {
  AppendWebSocketFrame(out, MessageOpcode(payload, length), payload, length);
}

void AppendWebSocketClose(std::string& out, std::uint16_t code) {
  // High byte first: 1000 becomes the bytes 3 and 232.
  const char payload[2] = {char(code >> 8), char(code & 0xff)};
  AppendWebSocketFrame(out, kOpClose, payload, 2);
}
