#include "http/websocket_writer.h"

#include "http/utf8_check.h"
#include "http/websocket_frame.h"

std::size_t WebSocketHeaderLength(std::size_t payloadLength) {
  return payloadLength < 126 ? 2 : payloadLength < 65536 ? 4 : 10;
}

void AppendWebSocketFrame(std::string& out, unsigned char opcode, const char* payload, std::size_t length) {
  char header[10];
  header[0] = char(0x80 | opcode);
  std::size_t n = 2;
  if (length < 126) {
    header[1] = char(length);
  } else if (length < 65536) {
    header[1] = char(126);
    header[2] = char(length >> 8);
    header[3] = char(length & 0xff);
    n = 4;
  } else {
    header[1] = char(127);
    for (int i = 0; i < 8; ++i) header[2 + i] = char((std::uint64_t(length) >> (8 * (7 - i))) & 0xff);
    n = 10;
  }
  out.reserve(out.size() + n + length);
  out.append(header, n).append(payload, length);
}

void AppendWebSocketMessage(std::string& out, const char* payload, std::size_t length) {
  AppendWebSocketFrame(out, IsValidUtf8(payload, length) ? kOpText : kOpBinary, payload, length);
}

void AppendWebSocketClose(std::string& out, std::uint16_t code) {
  const char payload[2] = {char(code >> 8), char(code & 0xff)};
  AppendWebSocketFrame(out, kOpClose, payload, 2);
}
