#include "http/response_writer.h"

#include <algorithm>
#include <cstring>

#include "http/connection.h"
#include "http/exchange.h"
#include "http/http_token.h"
#include "http/reason_phrase.h"

namespace {

// The connection's management: only the engine knows how it ends and how long it idles.
bool IsEngineHeader(std::string_view name) {
  return EqualsNoCase(name, "content-length") || EqualsNoCase(name, "transfer-encoding") ||
         EqualsNoCase(name, "connection") || EqualsNoCase(name, "keep-alive");
}

bool HasNoBody(const SRequestState& r) {
  const int s = r.statusCode;
  return r.headMethod || s == 204 || s == 304;  // no 1xx gets here: it goes out as 500
}

// Digits written by hand, backwards from end: this runs once per response.
// Returns where they start.
char* DigitsBefore(char* end, std::size_t n, unsigned base) {
  do {
    *--end = "0123456789ABCDEF"[n % base];
    n /= base;
  } while (n);
  return end;
}

// The digits of n at p; returns where they end.
char* WriteNumber(char* p, std::size_t n, unsigned base) {
  char digits[24];
  char* const end = digits + sizeof digits;
  const char* d = DigitsBefore(end, n, base);
  return std::copy(d, static_cast<const char*>(end), p);
}

void AppendNumber(std::string& out, std::size_t n, unsigned base) {
  char digits[24];
  char* const end = digits + sizeof digits;
  const char* p = DigitsBefore(end, n, base);
  out.append(p, std::size_t(end - p));
}

void AppendStatusLine(std::string& out, int code) { out.append(StatusLine(code)); }

// What closes the head: the connection header and the framing.
void AppendFraming(std::string& out, const SRequestState& r, const SServerHead& server, bool bodyless, bool chunked,
                   std::size_t bodySize) {
  if (!r.lengthFramed) {
    // A client that is not told of the close may send its next request into it.
    out.append(chunked ? kCloseChunkedFraming : "Connection: close\r\n\r\n");
    return;
  }
  if (!r.persistent)
    out.append("Connection: close\r\n");
  else if (r.http10)
    out.append("Connection: keep-alive\r\n");
  // Clients that read it stop reusing the connection before the idle close, rather than race it.
  if (r.persistent) out.append(server.keepAliveLine);
  if (!bodyless) {
    out.append("Content-Length: ");
    AppendNumber(out, bodySize, 10);
    out.append("\r\n");
  }
  out.append("\r\n");
}

// Upper bounds of what the head's end and a chunk's framing add to a response.
constexpr std::size_t kFramingBytes = sizeof "Connection: keep-alive\r\nContent-Length: 18446744073709551615\r\n\r\n";
constexpr std::size_t kChunkFramingBytes = sizeof "FFFFFFFFFFFFFFFF\r\n\r\n0\r\n\r\n";

}  // namespace

char* WriteLengthAndEnd(char* p, std::size_t length) {
  p = WriteNumber(p, length, 10);
  std::memcpy(p, "\r\n\r\n", 4);
  return p + 4;
}

char* WriteChunkSizeLine(char* p, std::size_t length) {
  p = WriteNumber(p, length, 16);
  std::memcpy(p, "\r\n", 2);
  return p + 2;
}

bool IsHeaderValue(std::string_view value) { return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

void AppendRefusal(std::string& out, int status, std::string_view dateLine, std::string_view extraLines) {
  out.append(StatusLine(status)).append(dateLine).append(extraLines);
  out.append("Connection: close\r\nContent-Length: 0\r\n\r\n");
}

// On an open WebSocket connection a message's answer is one frame: status
// and header lines have nowhere to go.
void SetResponseStatus(SConnection& c, int code) {
  if (c.m_phase == EPhase::kWebSocket) return;
  SRequestState& r = *c.m_request;
  if (r.statusCode == 0 && !r.headWritten) r.statusCode = code;
}

void AddResponseHeader(SConnection& c, std::string_view name, std::string_view value) {
  if (c.m_phase == EPhase::kWebSocket) return;
  SRequestState& r = *c.m_request;
  if (r.headWritten) return;
  if (r.statusCode == 0) r.statusCode = 200;
  if (IsEngineHeader(name)) return;
  if (EqualsNoCase(name, "date")) r.ownDate = true;
  r.headerLines.append(name).append(": ").append(value).append("\r\n");
}

void FailResponse(SConnection& c) {
  if (c.m_phase == EPhase::kWebSocket) return;
  SRequestState& r = *c.m_request;
  if (!r.headWritten && !(r.statusCode >= 400 && IsFinalStatus(r.statusCode))) r.statusCode = 500;
}

std::size_t WriteResponse(SConnection& c, std::string_view body, const SServerHead& server,
                          std::unique_ptr<SHeldBody>* hold) {
  SRequestState& r = *c.m_request;
  if (r.statusCode == 0) r.statusCode = 200;
  if (!r.headWritten && !IsFinalStatus(r.statusCode)) r.statusCode = 500;
  const bool frames = c.m_phase == EPhase::kFrameChunks;
  const bool bodyless = HasNoBody(r);
  const bool chunked = !bodyless && !r.lengthFramed && !r.http10;
  // One held body at a time: a second one, behind it in the stream, is copied.
  const bool held = hold && *hold && !bodyless && !c.m_held && body.size() >= kHeldBodyBytes;
  std::string& out = c.m_out;
  // The usual answer: 200, no header of the script's, HTTP/1.1, and either
  // a kept connection of a server that keeps them, or one body chunk and the
  // close on a server that does not. Its head is the server's, made for this
  // body's length.
  if (!r.headWritten && !held && !bodyless && r.statusCode == 200 && r.headerLines.empty() && !r.ownDate &&
      !r.http10 && !server.usualHead.empty() && server.usualLength == body.size() &&
      (server.usualChunked ? chunked && !frames && !body.empty() : r.lengthFramed && r.persistent)) {
    const std::string_view chunkEnd = server.usualChunked ? "\r\n0\r\n\r\n" : "";
    // One growth of the buffer, then the pieces copied into it.
    const std::size_t at = out.size();
    out.resize(at + server.usualHead.size() + body.size() + chunkEnd.size());
    char* p = out.data() + at;
    std::memcpy(p, server.usualHead.data(), server.usualHead.size());
    p += server.usualHead.size();
    // An empty body may have no bytes to point at.
    if (!body.empty()) std::memcpy(p, body.data(), body.size());
    std::memcpy(p + body.size(), chunkEnd.data(), chunkEnd.size());
    r.headWritten = true;
    return body.size();
  }
  // The exact size, so that the buffer grows once.
  std::size_t size = held ? 0 : body.size();
  const std::string_view date = r.ownDate ? std::string_view() : server.dateLine;
  if (!r.headWritten)
    size += StatusLine(r.statusCode).size() + date.size() + r.headerLines.size() + server.keepAliveLine.size() +
            kFramingBytes;
  if (chunked) size += kChunkFramingBytes;
  out.reserve(out.size() + size);
  if (!r.headWritten) {
    AppendStatusLine(out, r.statusCode);
    out.append(date);
    out.append(r.headerLines);
    AppendFraming(out, r, server, bodyless, chunked, body.size());
    FreeBuffer(r.headerLines);
    r.headWritten = true;
  }
  if (bodyless) return 0;
  if (chunked && !body.empty()) {
    AppendNumber(out, body.size(), 16);
    out.append("\r\n");
  }
  if (held) {
    c.m_held = std::move(*hold);
    c.m_held->at = out.size();
  } else {
    out.append(body);
  }
  if (chunked && !body.empty()) out.append("\r\n");
  if (chunked && !frames) out.append("0\r\n\r\n");
  return body.size();
}
