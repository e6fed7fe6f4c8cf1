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
  // "/path?query" or "*"; of an absolute-form target ("http://host/path?query")
  // only what follows the authority, whose path may be empty (read as "/").
  std::string_view target;
  int versionMinor = 0;
  SHeaderView headers[kMaxHeaders];
  int headerCount = 0;
  std::uint32_t contentLength = 0;  // 0 when chunked
  bool chunked = false;             // the body follows in chunks (http/chunked_body.h)
  bool expectContinue = false;
  bool websocketUpgrade = false;
  // The Connection header's "close" and "keep-alive" tokens, wherever it stands.
  bool connectionClose = false;
  bool connectionKeepAlive = false;
};

// Where a scan of a growing buffer stopped, so that the next call over the
// same bytes plus more searches only what is new.
struct SHeadScan {
  std::uint32_t start = 0;    // the empty lines before the head: not part of it
  std::uint32_t scanned = 0;  // bytes already searched for the empty line
};

constexpr long kHeadIncomplete = 0;
// A refusal is negative: the status to answer it with, negated. Each one ends
// the connection, since the bytes after a refused head cannot be framed.
constexpr long kHeadMalformed = -400;
constexpr long kHeadBodyTooLarge = -413;  // the declared length is over the cap
constexpr long kHeadLineTooLong = -414;   // the request line alone passes kMaxHeadBytes
constexpr long kHeadTooLarge = -431;      // the head passes kMaxHeadBytes
constexpr long kHeadUnknownCoding = -501; // a transfer coding other than chunked
constexpr long kHeadBadVersion = -505;    // HTTP/x.y other than 1.0 and 1.1

// The status that answers a refusal (a result below 0).
constexpr int HeadRefusalStatus(long result) { return int(-result); }

// Parses the head in buf, skipping the empty lines (CR LF or LF) before it,
// once the empty line that ends it (LF LF or LF CR LF) is there. Bytes before
// scan->scanned were searched by an earlier call on a prefix of the same
// buffer. maxBody is the body cap, at most kMaxBodyCap.
//
// Header lines are name ":" value; blanks (SP or HTAB) before a value are
// dropped, and after it too for Content-Length, Transfer-Encoding and Host.
// An absolute-form target with an http or https scheme is taken as its path
// and query, and its authority is what the delivered Host header then holds.
//
// Returns the offset just past the head, kHeadIncomplete, or a refusal:
// - kHeadMalformed: a control byte other than HTAB, or a CR not followed by
//   LF; anything but empty lines before the request line (a blank, a bare
//   CR); a method that is not a token; a tab in the request line; a target
//   that is neither "/...", "*" nor an http or https URI with a host and no
//   userinfo; no HTTP/d.d version; a header line whose name is not a token
//   followed at once by ':' (no colon, a blank before the colon, a line that
//   starts with a blank: folding); a Content-Length that is not plain decimal
//   digits, or two that disagree; Content-Length and Transfer-Encoding
//   together, Transfer-Encoding in HTTP/1.0, or chunked other than once; a
//   Host value that is not host [":" port] (IsHostValue), a second Host, and
//   HTTP/1.1 without a Host;
// - kHeadLineTooLong, kHeadTooLarge: found as soon as kMaxHeadBytes pass,
//   complete or not;
// - kHeadBadVersion; kHeadUnknownCoding;
// - kHeadBodyTooLarge: a Content-Length over maxBody, known only once the
//   whole head is read; the head is filled in as for an accepted one, but
//   for contentLength, which stays 0.
// Framing headers count wherever they stand, also past the kMaxHeaders delivered.
long ParseRequestHead(const char* buf, std::size_t len, SHeadScan* scan, SRequestHead* head, std::size_t maxBody);

// The same over a whole buffer, scanned from its start.
inline long ParseRequestHead(const char* buf, std::size_t len, SRequestHead* head,
                             std::size_t maxBody = kMaxBodyBytes) {
  SHeadScan scan;
  return ParseRequestHead(buf, len, &scan, head, maxBody);
}
