#include "http/response_writer.h"

#include <cstdio>
#include <cstring>

#include "http/engine_server.h"
#include "http/reason_phrase.h"

const char* ReasonText(int code) { return ReasonPhrase(code); }

namespace {

bool IsTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool HasNoBody(const SConnection& c) {
  const int s = c.m_statusCode;
  return (c.m_flags & kConnHeadMethod) || (s >= 100 && s < 200) || s == 204 || s == 304;
}

void WriteHead(SConnection& c, bool chunked) {
  if (c.m_statusCode == 0) c.m_statusCode = 200;
  char line[64];
  const int n = std::snprintf(line, sizeof line, "HTTP/1.1 %d %s\r\n", c.m_statusCode, ReasonText(c.m_statusCode));
  std::string& out = c.m_out;
  out.reserve(out.size() + std::size_t(n) + c.m_headerLines.size() + 48);
  out.append(line, std::size_t(n)).append(c.m_headerLines);
  // The connection closes after every response, and a client that is not
  // told so may send its next request into the close.
  out.append(chunked ? "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n" : "Connection: close\r\n\r\n");
  Release(c.m_headerLines);
  c.m_flags |= kConnHeadWritten;
}

}  // namespace

bool IsHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char ch : name)
    if (!IsTokenChar(static_cast<unsigned char>(ch))) return false;
  return true;
}

bool IsHeaderValue(std::string_view value) { return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// On an open WebSocket connection a message's answer is one frame: status
// and header lines have nowhere to go.
void SetResponseStatus(SConnection& c, int code) {
  if (c.m_statusCode == 0 && !(c.m_flags & (kConnHeadWritten | kConnWebSocketOpen))) c.m_statusCode = code;
}

void AddResponseHeader(SConnection& c, std::string_view name, std::string_view value) {
  if (c.m_flags & (kConnHeadWritten | kConnWebSocketOpen)) return;
  if (c.m_statusCode == 0) c.m_statusCode = 200;
  c.m_headerLines.append(name).append(": ").append(value).append("\r\n");
}

void FailResponse(SConnection& c) {
  if (!(c.m_flags & (kConnHeadWritten | kConnWebSocketOpen)) && c.m_statusCode < 400) c.m_statusCode = 500;
}

void Respond(SConnection& c, std::string_view body) {
  if (c.m_flags & kConnAnswered) return;
  c.m_flags |= kConnAnswered;
  if (c.m_flags & kConnWebSocketOpen) {
    c.m_server->QueueMessage(&c, body.data(), body.size());
    return;
  }
  const bool bodyless = HasNoBody(c);
  const bool chunked = !bodyless && !(c.m_flags & kConnHttp10);
  if (!(c.m_flags & kConnHeadWritten)) WriteHead(c, chunked);
  if (bodyless) return;
  std::string& out = c.m_out;
  if (!chunked) {
    out.append(body);
    return;
  }
  if (!body.empty()) {
    char size[24];
    const int n = std::snprintf(size, sizeof size, "%zX\r\n", body.size());
    out.append(size, std::size_t(n)).append(body).append("\r\n");
  }
  if (!(c.m_flags & kConnWebSocket)) out.append("0\r\n\r\n");
}
