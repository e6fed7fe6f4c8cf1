// The request head parser: a pure function over the caller's bytes. Results
// are views into that buffer; nothing is allocated and nothing is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/limits.h"

struct SHeaderView {
  std::string_view name;
  std::string_view value;
};

struct SRequestHead {
  std::string_view method;
  std::string_view target;
  int versionMinor = 0;
  SHeaderView headers[kMaxHeaders];
  int headerCount = 0;
  std::uint32_t contentLength = 0;
  bool expectContinue = false;
  bool websocketUpgrade = false;
  // The Connection header's "close" and "keep-alive" tokens, wherever it stands.
  bool connectionClose = false;
  bool connectionKeepAlive = false;
};

// Where a scan of a growing buffer stopped, so that the next call over the
// same bytes plus more searches only what is new.
struct SHeadScan {
  std::uint32_t start = 0;    // blank lines and blanks before the head: not part of it
  std::uint32_t scanned = 0;  // bytes already searched for the empty line
};

constexpr long kHeadIncomplete = 0;
constexpr long kHeadBad = -1;

// Parses the head in buf, skipping leading blanks and line ends, once the
// empty line that ends it (LF LF or LF CR LF) is there. Bytes before
// scan->scanned were searched by an earlier call on a prefix of the same
// buffer. Returns the offset just past the head, or kHeadIncomplete, or
// kHeadBad: a control byte, a head over kMaxHeadBytes (complete or not), an
// unknown method, a version other than HTTP/1.0 and HTTP/1.1, a target that is
// neither "/..." nor "*", a Content-Length that is not a plain decimal number
// up to kMaxBodyBytes, two that disagree, any Transfer-Encoding header (request
// bodies are framed by length only), a framing header whose name is not
// followed by ':' at once, or a header line that starts with a blank (folding).
long ParseRequestHead(const char* buf, std::size_t len, SHeadScan* scan, SRequestHead* head);

// The same over a whole buffer, scanned from its start.
inline long ParseRequestHead(const char* buf, std::size_t len, SRequestHead* head) {
  SHeadScan scan;
  return ParseRequestHead(buf, len, &scan, head);
}
