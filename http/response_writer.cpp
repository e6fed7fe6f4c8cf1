#include "http/response_writer.h"

#include <cstdio>
#include <cstring>

#include "http/engine_server.h"

const char* ReasonText(int code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 423: return "Locked";
    case 501: return "Not Implemented";
    default: return "Server Error";
  }
}

// On an open WebSocket connection only the reply's frame goes out.
void SendStatus(SConnection& c, int code) {
  if (c.m_flags & (kConnStatusSent | kConnWebSocketOpen)) return;
  char line[64];
  const int n = std::snprintf(line, sizeof line, "HTTP/1.1 %d %s\r\n", code, ReasonText(code));
  c.m_out.append(line, std::size_t(n));
  c.m_statusCode = code;
  c.m_flags |= kConnStatusSent;
}

void SendHeader(SConnection& c, const char* name, const char* value) {
  if (c.m_flags & kConnWebSocketOpen) return;
  SendStatus(c, 200);
  c.m_out.append(name).append(": ").append(value).append("\r\n");
}

void SendData(SConnection& c, const char* data, std::size_t length) {
  if (c.m_flags & kConnWebSocketOpen) {
    c.m_server->QueueMessage(&c, data, length);
    return;
  }
  if (!(c.m_flags & kConnHeadersSent)) {
    SendStatus(c, 200);
    c.m_out.append("Transfer-Encoding: chunked\r\n\r\n");
    c.m_flags |= kConnHeadersSent;
  }
  if (length == 0) return;
  char size[24];
  const int n = std::snprintf(size, sizeof size, "%zX\r\n", length);
  c.m_out.append(size, std::size_t(n)).append(data, length).append("\r\n");
}

void FinishResponse(SConnection& c) {
  if (c.m_flags & kConnHeadersSent) c.m_out.append("0\r\n\r\n");
  c.m_flags &= ~(kConnStatusSent | kConnHeadersSent);
  c.m_statusCode = 0;
}
