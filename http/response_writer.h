// Queues a response on a connection: status line, header lines, then the body
// as one chunk of a chunked transfer, then the last chunk.
#pragma once

#include <cstddef>

#include "http/connection.h"

const char* ReasonText(int code);

// Queues the status line unless one is already out. Only the first status
// line of a response counts, whatever its code.
void SendStatus(SConnection& c, int code);
// Queues "name: value"; a status line for 200 goes first when none is out.
void SendHeader(SConnection& c, const char* name, const char* value);
// The first call closes the header block with "Transfer-Encoding: chunked";
// a non-empty body then goes out as one chunk.
void SendData(SConnection& c, const char* data, std::size_t length);
// Queues the last chunk when the header block went out, and clears the
// response state for the next response.
void FinishResponse(SConnection& c);

constexpr char kContinueLine[] = "HTTP/1.1 100 Continue\r\n\r\n";
