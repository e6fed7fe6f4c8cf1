#include "http/request_parser.h"

#include <cstring>

#include "http/http_token.h"
#include "http/text_compare.h"

static_assert(kMaxBodyCap <= UINT32_MAX, "SRequestHead::contentLength holds any capped length");

namespace {

bool IsLeadingSpace(char c) { return c == ' ' || c == '\r' || c == '\n'; }

bool IsControl(unsigned char c) { return (c < 0x20 && c != '\r' && c != '\n') || c == 0x7f; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

std::string_view TrimTrailingBlanks(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Plain decimal digits only. A value past maxBody is kept as maxBody + 1, so
// that any length, however long its digits, is "too large" and not an overflow.
bool ParseLength(std::string_view s, std::size_t maxBody, std::uint64_t* out) {
  s = TrimTrailingBlanks(s);
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + std::uint64_t(c - '0');
    if (v > maxBody) v = std::uint64_t(maxBody) + 1;
  }
  *out = v;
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

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "HTTP/" DIGIT "." DIGIT is a version, answered 505 unless it is 1.0 or 1.1.
long ParseVersion(std::string_view v, SRequestHead* head) {
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || !IsDigit(v[5]) || v[6] != '.' || !IsDigit(v[7]))
    return kHeadMalformed;
  if (v[5] != '1' || (v[7] != '0' && v[7] != '1')) return kHeadBadVersion;
  head->versionMinor = v[7] - '0';
  return 0;
}

long ParseRequestLine(std::string_view line, SRequestHead* head) {
  head->method = TakeWord(line);
  head->target = TakeWord(line);
  if (!IsToken(head->method)) return kHeadMalformed;
  if (head->target != "*" && (head->target.empty() || head->target.front() != '/')) return kHeadMalformed;
  return ParseVersion(TrimTrailingBlanks(line), head);
}

struct SFraming {
  std::uint64_t length = 0;
  bool haveLength = false;
  bool haveCoding = false;
  bool unknownCoding = false;
  int chunked = 0;
  int hosts = 0;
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

// The headers that decide where this request ends and whom it is for: a
// peer in front of us must not be able to read them differently.
bool IsFramingName(std::string_view name) {
  return EqualsNoCase(name, "content-length") || EqualsNoCase(name, "transfer-encoding") ||
         EqualsNoCase(name, "host");
}

// A list of transfer codings, with the empty elements a list may hold.
void NoteCodings(std::string_view list, SFraming* f) {
  f->haveCoding = true;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view item = TrimBlanks(list.substr(0, comma));
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    if (item.empty()) continue;
    if (EqualsNoCase(item, "chunked"))
      ++f->chunked;
    else
      f->unknownCoding = true;
  }
}

bool NoteHeader(const SHeaderView& h, bool delivered, std::size_t maxBody, SRequestHead* head, SFraming* f) {
  if (EqualsNoCase(h.name, "content-length")) {
    std::uint64_t n = 0;
    if (!ParseLength(h.value, maxBody, &n)) return false;
    if (f->haveLength && n != f->length) return false;
    f->haveLength = true;
    f->length = n;
  } else if (EqualsNoCase(h.name, "transfer-encoding")) {
    NoteCodings(h.value, f);
  } else if (EqualsNoCase(h.name, "host")) {
    ++f->hosts;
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

// "Name: value", and for names that frame nothing today's lenient reading of
// anything else ("Name value", "Name:: :value"). Returns false for what must
// not be read leniently: a line that starts with a blank (obsolete folding
// would glue it to the header before), and a framing header that is not
// exactly "Name:" and a value.
bool SplitHeaderLine(std::string_view line, SHeaderView* h) {
  // A plain loop: find_first_of would search the two needles once per byte.
  std::size_t n = 0;
  while (n < line.size() && line[n] != ':' && line[n] != ' ') ++n;
  if (n == 0) return false;
  *h = SHeaderView{line.substr(0, n), line.substr(n)};
  if (IsFramingName(h->name)) {
    if (n == line.size() || line[n] != ':') return false;
    h->value = TrimBlanks(line.substr(n + 1));
    return true;
  }
  while (!h->value.empty() && (h->value.front() == ':' || h->value.front() == ' '))
    h->value.remove_prefix(1);
  return true;
}

// What the framing headers together say, once every line is read.
long Frame(const SFraming& f, std::size_t maxBody, SRequestHead* head) {
  if (f.haveCoding && (f.haveLength || head->versionMinor == 0)) return kHeadMalformed;
  if (head->versionMinor == 1 && f.hosts != 1) return kHeadMalformed;
  if (f.haveCoding) {
    if (f.unknownCoding) return kHeadUnknownCoding;
    if (f.chunked != 1) return kHeadMalformed;
    head->chunked = true;
  }
  if (f.length > maxBody) return kHeadBodyTooLarge;
  head->contentLength = std::uint32_t(f.length);
  return 0;
}

// True when one of the eight bytes is below 0x20 or is 0x7f: a control byte,
// or the CR or LF that the scan looks for.
bool AnyControl(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  const std::uint64_t below = (w - kOnes * 0x20) & ~w & kHigh;
  const std::uint64_t del = w ^ (kOnes * 0x7f);
  return below | ((del - kOnes) & ~del & kHigh);
}

// The empty line's end at or after `from`, kHeadIncomplete, or kHeadMalformed
// for a control byte or a CR that does not end a line.
long FindHeadEnd(const char* buf, std::size_t len, std::size_t from) {
  for (std::size_t i = from; i < len; ++i) {
    // The text between line ends, eight bytes at a time.
    while (i + 8 <= len) {
      std::uint64_t w;
      std::memcpy(&w, buf + i, 8);
      if (AnyControl(w)) break;
      i += 8;
    }
    if (i == len) break;
    const unsigned char c = static_cast<unsigned char>(buf[i]);
    if (IsControl(c)) return kHeadMalformed;
    if (c == '\r' && i + 1 < len && buf[i + 1] != '\n') return kHeadMalformed;
    if (c != '\n') continue;
    if (i + 1 < len && buf[i + 1] == '\n') return long(i + 2);
    if (i + 2 < len && buf[i + 1] == '\r' && buf[i + 2] == '\n') return long(i + 3);
  }
  return kHeadIncomplete;
}

// A head past the limit: 414 when the request line itself does not end within it.
long Oversized(const char* head) {
  return std::memchr(head, '\n', kMaxHeadBytes) ? kHeadTooLarge : kHeadLineTooLong;
}

long ParseLines(const char* p, const char* stop, std::size_t maxBody, SRequestHead* head) {
  *head = SRequestHead{};
  if (const long bad = ParseRequestLine(NextLine(p, stop), head)) return bad;
  SFraming framing;
  for (;;) {
    std::string_view line = NextLine(p, stop);
    if (line.empty()) break;
    SHeaderView h;
    if (!SplitHeaderLine(line, &h)) return kHeadMalformed;
    const bool delivered = head->headerCount < kMaxHeaders;
    if (delivered) head->headers[head->headerCount++] = h;
    if (!NoteHeader(h, delivered, maxBody, head, &framing)) return kHeadMalformed;
  }
  head->websocketUpgrade = framing.haveWsVersion && framing.haveWsKey;
  return Frame(framing, maxBody, head);
}

}  // namespace

long ParseRequestHead(const char* buf, std::size_t len, SHeadScan* scan, SRequestHead* head, std::size_t maxBody) {
  std::size_t start = scan->start;
  if (scan->scanned == start) {
    while (start < len && IsLeadingSpace(buf[start])) ++start;
    scan->start = std::uint32_t(start);
  }
  // A terminator may straddle the previous scan's end, and so may a CR and what follows it.
  const std::size_t from = scan->scanned > start + 2 ? scan->scanned - 2 : start;
  const long end = FindHeadEnd(buf, len, from);
  if (end < 0) return end;
  if (end == kHeadIncomplete) {
    if (len - start > kMaxHeadBytes) return Oversized(buf + start);
    scan->scanned = std::uint32_t(len);
    return kHeadIncomplete;
  }
  scan->scanned = std::uint32_t(end);
  if (std::size_t(end) - start > kMaxHeadBytes) return Oversized(buf + start);
  const long bad = ParseLines(buf + start, buf + end, maxBody, head);
  return bad ? bad : end;
}
