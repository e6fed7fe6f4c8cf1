#include "http/response_writer.h"

#include <cstring>

#include "http/reason_phrase.h"
#include "http/text_compare.h"

const char* ReasonText(int code) { return ReasonPhrase(code); }

namespace {

bool IsTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsFramingHeader(std::string_view name) {
  return EqualsNoCase(name, "content-length") || EqualsNoCase(name, "transfer-encoding") ||
         EqualsNoCase(name, "connection");
}

bool HasNoBody(const SRequestState& r) {
  const int s = r.statusCode;
  return r.headMethod || (s >= 100 && s < 200) || s == 204 || s == 304;
}

// Digits written by hand: this runs once per response.
void AppendNumber(std::string& out, std::size_t n, unsigned base) {
  char digits[24];
  char* p = digits + sizeof digits;
  do {
    *--p = "0123456789ABCDEF"[n % base];
    n /= base;
  } while (n);
  out.append(p, std::size_t(digits + sizeof digits - p));
}

void AppendStatusLine(std::string& out, int code) { out.append(StatusLine(code)); }

// What closes the head: the connection header and the framing.
void AppendFraming(std::string& out, const SRequestState& r, bool bodyless, bool chunked, std::size_t bodySize) {
  if (!r.lengthFramed) {
    // A client that is not told of the close may send its next request into it.
    out.append(chunked ? "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n" : "Connection: close\r\n\r\n");
    return;
  }
  if (!r.persistent)
    out.append("Connection: close\r\n");
  else if (r.http10)
    out.append("Connection: keep-alive\r\n");
  if (!bodyless) {
    out.append("Content-Length: ");
    AppendNumber(out, bodySize, 10);
    out.append("\r\n");
  }
  out.append("\r\n");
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
  SRequestState& r = c.m_request;
  if (r.statusCode == 0 && !r.headWritten && c.m_phase != EPhase::kWebSocket) r.statusCode = code;
}

void AddResponseHeader(SConnection& c, std::string_view name, std::string_view value) {
  SRequestState& r = c.m_request;
  if (r.headWritten || c.m_phase == EPhase::kWebSocket) return;
  if (r.statusCode == 0) r.statusCode = 200;
  if (IsFramingHeader(name)) return;
  r.headerLines.append(name).append(": ").append(value).append("\r\n");
}

void FailResponse(SConnection& c) {
  SRequestState& r = c.m_request;
  if (!r.headWritten && c.m_phase != EPhase::kWebSocket && r.statusCode < 400) r.statusCode = 500;
}

void WriteResponse(SConnection& c, std::string_view body) {
  SRequestState& r = c.m_request;
  if (r.statusCode == 0) r.statusCode = 200;
  const bool frames = c.m_phase == EPhase::kFrameChunks;
  const bool bodyless = HasNoBody(r);
  const bool chunked = !bodyless && !r.lengthFramed && !r.http10;
  std::string& out = c.m_out;
  std::size_t size = body.size() + 32;
  if (!r.headWritten) size += 96 + r.headerLines.size();
  out.reserve(out.size() + size);
  if (!r.headWritten) {
    AppendStatusLine(out, r.statusCode);
    out.append(r.headerLines);
    AppendFraming(out, r, bodyless, chunked, body.size());
    Release(r.headerLines);
    r.headWritten = true;
  }
  if (bodyless) return;
  if (!chunked) {
    out.append(body);
    return;
  }
  if (!body.empty()) {
    AppendNumber(out, body.size(), 16);
    out.append("\r\n").append(body).append("\r\n");
  }
  if (!frames) out.append("0\r\n\r\n");
}
