#include "http/request_parser.h"

#include <cstring>

#include "http/text_compare.h"

namespace {

bool IsLeadingSpace(char c) { return c == ' ' || c == '\r' || c == '\n'; }

bool IsControl(unsigned char c) { return (c < 0x20 && c != '\r' && c != '\n') || c == 0x7f; }

std::string_view TrimTrailingBlanks(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

bool IsKnownMethod(std::string_view m) {
  static constexpr std::string_view kMethods[] = {"GET", "POST", "HEAD", "CONNECT", "PUT",
                                                  "DELETE", "OPTIONS", "PROPFIND", "MKCOL"};
  for (std::string_view known : kMethods)
    if (m == known) return true;
  return false;
}

// Plain decimal digits only, at most kMaxBodyBytes.
bool ParseLength(std::string_view s, std::uint32_t* out) {
  s = TrimTrailingBlanks(s);
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + std::uint64_t(c - '0');
    if (v > kMaxBodyBytes) return false;
  }
  *out = std::uint32_t(v);
  return true;
}

// Splits off the next line of [p, end); the line excludes its LF and one CR before it.
std::string_view NextLine(const char*& p, const char* end) {
  const char* lf = static_cast<const char*>(std::memchr(p, '\n', std::size_t(end - p)));
  if (!lf) lf = end;
  std::string_view line(p, std::size_t(lf - p));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  p = lf < end ? lf + 1 : end;
  return line;
}

// Takes the run of non-blank bytes at the start of s, then drops the blanks after it.
std::string_view TakeWord(std::string_view& s) {
  std::size_t n = s.find(' ');
  if (n == std::string_view::npos) n = s.size();
  std::string_view word = s.substr(0, n);
  s.remove_prefix(n);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return word;
}

bool ParseRequestLine(std::string_view line, SRequestHead* head) {
  head->method = TakeWord(line);
  head->target = TakeWord(line);
  std::string_view version = TrimTrailingBlanks(line);
  if (!IsKnownMethod(head->method)) return false;
  if (version == "HTTP/1.1")
    head->versionMinor = 1;
  else if (version == "HTTP/1.0")
    head->versionMinor = 0;
  else
    return false;
  return head->target == "*" || (!head->target.empty() && head->target.front() == '/');
}

struct SFraming {
  bool haveLength = false;
  bool haveWsVersion = false;
  bool haveWsKey = false;
};

// The comma-separated tokens of a Connection header, blanks around each ignored.
void NoteConnectionTokens(std::string_view value, SRequestHead* head) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view token = value.substr(0, comma);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    if (EqualsNoCase(token, "close")) head->connectionClose = true;
    if (EqualsNoCase(token, "keep-alive")) head->connectionKeepAlive = true;
    value.remove_prefix(comma < value.size() ? comma + 1 : comma);
  }
}

// Framing headers count wherever they stand, so that a header past the
// delivered ones cannot change how the body is cut.
bool NoteHeader(const SHeaderView& h, bool delivered, SRequestHead* head, SFraming* f) {
  if (EqualsNoCase(h.name, "content-length")) {
    std::uint32_t n = 0;
    if (!ParseLength(h.value, &n)) return false;
    if (f->haveLength && n != head->contentLength) return false;
    f->haveLength = true;
    head->contentLength = n;
  } else if (EqualsNoCase(h.name, "transfer-encoding")) {
    return false;
  } else if (EqualsNoCase(h.name, "connection")) {
    NoteConnectionTokens(h.value, head);
  } else if (!delivered) {
    return true;
  } else if (EqualsNoCase(h.name, "expect")) {
    if (EqualsNoCase(TrimTrailingBlanks(h.value), "100-continue")) head->expectContinue = true;
  } else if (EqualsNoCase(h.name, "sec-websocket-version")) {
    f->haveWsVersion = true;
  } else if (EqualsNoCase(h.name, "sec-websocket-key")) {
    f->haveWsKey = true;
  }
  return true;
}

// "Name: value", and today's lenient reading of anything else ("Name value",
// "Name:: :value"). Returns false for what must not be read leniently: a line
// that starts with a blank (obsolete folding would glue it to the header
// before), and a framing header whose name is not followed by ':' at once,
// since a peer in front of us may frame such a line differently.
bool SplitHeaderLine(std::string_view line, SHeaderView* h) {
  std::size_t n = line.find_first_of(": ");
  if (n == 0) return false;
  if (n == std::string_view::npos) n = line.size();
  *h = SHeaderView{line.substr(0, n), line.substr(n)};
  if (n < line.size() && line[n] == ' ' &&
      (EqualsNoCase(h->name, "content-length") || EqualsNoCase(h->name, "transfer-encoding")))
    return false;
  while (!h->value.empty() && (h->value.front() == ':' || h->value.front() == ' '))
    h->value.remove_prefix(1);
  return true;
}

}  // namespace

namespace {

// The empty line's end at or after `from`, or kHeadIncomplete, or kHeadBad for a control byte.
long FindHeadEnd(const char* buf, std::size_t len, std::size_t from) {
  for (std::size_t i = from; i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(buf[i]);
    if (IsControl(c)) return kHeadBad;
    if (c != '\n') continue;
    if (i + 1 < len && buf[i + 1] == '\n') return long(i + 2);
    if (i + 2 < len && buf[i + 1] == '\r' && buf[i + 2] == '\n') return long(i + 3);
  }
  return kHeadIncomplete;
}

bool ParseLines(const char* p, const char* stop, SRequestHead* head) {
  *head = SRequestHead{};
  if (!ParseRequestLine(NextLine(p, stop), head)) return false;
  SFraming framing;
  for (;;) {
    std::string_view line = NextLine(p, stop);
    if (line.empty()) break;
    SHeaderView h;
    if (!SplitHeaderLine(line, &h)) return false;
    const bool delivered = head->headerCount < kMaxHeaders;
    if (delivered) head->headers[head->headerCount++] = h;
    if (!NoteHeader(h, delivered, head, &framing)) return false;
  }
  head->websocketUpgrade = framing.haveWsVersion && framing.haveWsKey;
  return true;
}

}  // namespace

long ParseRequestHead(const char* buf, std::size_t len, SHeadScan* scan, SRequestHead* head) {
  std::size_t start = scan->start;
  if (scan->scanned == start) {
    while (start < len && IsLeadingSpace(buf[start])) ++start;
    scan->start = std::uint32_t(start);
  }
  // A terminator may straddle the previous scan's end.
  const std::size_t from = scan->scanned > start + 2 ? scan->scanned - 2 : start;
  const long end = FindHeadEnd(buf, len, from);
  if (end == kHeadBad) return kHeadBad;
  if (end == kHeadIncomplete) {
    if (len - start > kMaxHeadBytes) return kHeadBad;
    scan->scanned = std::uint32_t(len);
    return kHeadIncomplete;
  }
  scan->scanned = std::uint32_t(end);
  if (std::size_t(end) - start > kMaxHeadBytes) return kHeadBad;
  return ParseLines(buf + start, buf + end, head) ? end : kHeadBad;
}
