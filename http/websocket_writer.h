// WebSocket frames as a server sends them: unmasked, final, one per message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Appends a frame of that opcode; the length takes 7, 16 or 64 bits as needed.
void AppendWebSocketFrame(std::string& out, unsigned char opcode, const char* payload, std::size_t length);
// A text frame when the payload is valid UTF-8, a binary one otherwise.
void AppendWebSocketMessage(std::string& out, const char* payload, std::size_t length);
// A close frame carrying the status code (no reason text).
void AppendWebSocketClose(std::string& out, std::uint16_t code);

// Bytes of header a server frame of that payload length takes.
std::size_t WebSocketHeaderLength(std::size_t payloadLength);
