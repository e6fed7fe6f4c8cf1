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
};

constexpr long kHeadIncomplete = 0;
constexpr long kHeadBad = -1;

// Looks for the empty line that ends a head (LF LF or LF CR LF) after any
// leading blanks and line ends. Bytes before `from` were scanned by an earlier
// call on a prefix of the same buffer. Returns the head length, or
// kHeadIncomplete, or kHeadBad for a control byte in the head.
long FindHeadEnd(const char* buf, std::size_t len, std::size_t from);

// Parses the head at the start of buf. Returns its length in bytes, or
// kHeadIncomplete, or kHeadBad: control bytes, a head over kMaxHeadBytes, an
// unknown method, a version other than HTTP/1.0 and HTTP/1.1, a target that is
// neither "/..." nor "*", a Content-Length that is not a plain decimal number
// up to kMaxBodyBytes, two Content-Length headers that disagree, or any
// Transfer-Encoding header (request bodies are framed by length only).
long ParseRequestHead(const char* buf, std::size_t len, SRequestHead* head);
