// The response of a connection: the script hands over a status, header lines
// and the body text; the head, the framing and the close are decided here.
#pragma once

#include <string_view>

#include "http/connection.h"

constexpr int kMinStatus = 100;
constexpr int kMaxStatus = 999;

const char* ReasonText(int code);

// RFC 9110 token characters only, at least one.
bool IsHeaderName(std::string_view name);
// No CR, LF or NUL: nothing that could end the line early.
bool IsHeaderValue(std::string_view value);

// Records the status unless one is set already or the head is written.
void SetResponseStatus(SConnection& c, int code);
// Records "name: value" in call order; a status of 200 is set first when
// none is. Nothing changes once the head is written. The caller checks the
// name and value.
void AddResponseHeader(SConnection& c, std::string_view name, std::string_view value);
// The handler failed: the status becomes 500 unless it had set 400 or more.
void FailResponse(SConnection& c);
// Queues the head (once) and the body: "Connection: close" always; a chunk
// and the last chunk, or for a WebSocket frame a chunk alone; unframed for
// HTTP/1.0; no body bytes for HEAD, 1xx, 204 and 304. On an open WebSocket
// connection the body goes as one message frame, none when empty. Only the
// first answer to a dispatch counts.
void Respond(SConnection& c, std::string_view body);

constexpr char kContinueLine[] = "HTTP/1.1 100 Continue\r\n\r\n";
