#include "http/request_parser.h"

#include <cstring>

namespace {

bool IsLeadingSpace(char c) { return c == ' ' || c == '\r' || c == '\n'; }

bool IsControl(unsigned char c) { return (c < 0x20 && c != '\r' && c != '\n') || c == 0x7f; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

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

SHeaderView SplitHeaderLine(std::string_view line) {
  std::size_t n = line.find_first_of(": ");
  if (n == std::string_view::npos) n = line.size();
  SHeaderView h{line.substr(0, n), line.substr(n)};
  while (!h.value.empty() && (h.value.front() == ':' || h.value.front() == ' '))
    h.value.remove_prefix(1);
  return h;
}

}  // namespace

long FindHeadEnd(const char* buf, std::size_t len, std::size_t from) {
  std::size_t start = 0;
  while (start < len && IsLeadingSpace(buf[start])) ++start;
  // A terminator may straddle the previous scan's end.
  std::size_t i = from > start + 2 ? from - 2 : start;
  for (; i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(buf[i]);
    if (IsControl(c)) return kHeadBad;
    if (c != '\n') continue;
    if (i + 1 < len && buf[i + 1] == '\n') return long(i + 2);
    if (i + 2 < len && buf[i + 1] == '\r' && buf[i + 2] == '\n') return long(i + 3);
  }
  return kHeadIncomplete;
}

long ParseRequestHead(const char* buf, std::size_t len, SRequestHead* head) {
  const long end = FindHeadEnd(buf, len, 0);
  if (end <= 0) return len > kMaxHeadBytes && end == kHeadIncomplete ? kHeadBad : end;
  if (std::size_t(end) > kMaxHeadBytes) return kHeadBad;
  *head = SRequestHead{};
  const char* p = buf;
  const char* stop = buf + end;
  while (IsLeadingSpace(*p)) ++p;
  if (!ParseRequestLine(NextLine(p, stop), head)) return kHeadBad;
  SFraming framing;
  for (;;) {
    std::string_view line = NextLine(p, stop);
    if (line.empty()) break;
    const SHeaderView h = SplitHeaderLine(line);
    const bool delivered = head->headerCount < kMaxHeaders;
    if (delivered) head->headers[head->headerCount++] = h;
    if (!NoteHeader(h, delivered, head, &framing)) return kHeadBad;
  }
  head->websocketUpgrade = framing.haveWsVersion && framing.haveWsKey;
  return end;
}
