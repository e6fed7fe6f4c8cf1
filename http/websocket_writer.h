// WebSocket frames as a server sends them: unmasked, final, one per message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Writes the header of a frame of that opcode and payload length into
// header (room for 10 bytes); returns its length. The length takes 7, 16 or
// 64 bits as needed.
std::size_t WriteWebSocketHeader(char* header, unsigned char opcode, std::size_t length);
// Appends a frame of that opcode.
void AppendWebSocketFrame(std::string& out, unsigned char opcode, const char* payload, std::size_t length);
// A message's opcode when its type is not given: text when the payload is
// valid UTF-8, binary otherwise.
unsigned char MessageOpcode(const char* payload, std::size_t length);
// A text frame when the payload is valid UTF-8, a binary one otherwise.
void AppendWebSocketMessage(std::string& out, const char* payload, std::size_t length);
// A close frame carrying the status code (no reason text).
void AppendWebSocketClose(std::string& out, std::uint16_t code);

// Bytes of header a server frame of that payload length takes.
std::size_t WebSocketHeaderLength(std::size_t payloadLength);
