#include "http/request_parser.h"

#include <bit>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "http/host_value.h"
#include "http/http_token.h"

static_assert(kMaxBodyCap <= UINT32_MAX, "SRequestHead::contentLength holds any capped length");

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// HTAB is optional whitespace in header lines; every other byte below 0x20 but CR and LF is refused.
bool IsControl(unsigned char c) { return (c < 0x20 && c != '\r' && c != '\n' && c != '\t') || c == 0x7f; }

std::string_view TrimTrailingBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return TrimTrailingBlanks(s);
}

// Plain decimal digits only. A value past maxBody is kept as maxBody + 1, so
// that any length, however long its digits, is "too large" and not an overflow.
bool ParseLength(std::string_view s, std::size_t maxBody, std::uint64_t* out) {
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

// Takes the run of bytes up to the next space at the start of s, then drops
// the spaces after it. The request line is split on spaces alone: a tab in it
// is refused, not read as a separator a peer might not see.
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

// An absolute-form target ("http://host/path?query", the scheme in any case):
// the authority names the host and the rest is the target, with an empty path
// when none follows the authority. An http or https URI has a host, and no
// userinfo.
bool SplitAbsoluteForm(std::string_view target, std::string_view* authority, std::string_view* rest) {
  std::size_t scheme;
  if (target.size() > 7 && EqualsNoCase(target.substr(0, 7), "http://"))
    scheme = 7;
  else if (target.size() > 8 && EqualsNoCase(target.substr(0, 8), "https://"))
    scheme = 8;
  else
    return false;
  target.remove_prefix(scheme);
  std::size_t end = target.find_first_of("/?");
  if (end == std::string_view::npos) end = target.size();
  *authority = target.substr(0, end);
  *rest = target.substr(end);
  return !authority->empty() && authority->front() != ':' && IsHostValue(*authority);
}

// The usual line, "METHOD SP /target SP HTTP/1.x" with nothing else, read
// without splitting it into words; false for any other, which the general
// reading below then takes, so the two agree wherever this one answers.
bool TakeUsualRequestLine(std::string_view line, SRequestHead* head) {
  constexpr std::string_view kVersion = " HTTP/1.";
  if (line.size() < 3 + kVersion.size() + 1) return false;  // "M /" at least
  const std::size_t versionAt = line.size() - kVersion.size() - 1;
  const char minor = line.back();
  if (line.substr(versionAt, kVersion.size()) != kVersion || (minor != '0' && minor != '1')) return false;
  // Ends at the blank before the version at the latest: a blank is no token byte.
  std::size_t m = 0;
  while (kTokenBytes.is[static_cast<unsigned char>(line[m])]) ++m;
  if (m == 0 || line[m] != ' ') return false;
  const std::string_view target = line.substr(m + 1, versionAt - m - 1);
  if (target.empty() || target.front() != '/') return false;
  for (const char c : target)
    if (IsBlank(c)) return false;
  head->method = line.substr(0, m);
  head->target = target;
  head->versionMinor = minor - '0';
  return true;
}

// authority is set for an absolute-form target.
long ParseRequestLine(std::string_view line, SRequestHead* head, std::string_view* authority) {
  if (TakeUsualRequestLine(line, head)) return 0;
  head->method = TakeWord(line);
  head->target = TakeWord(line);
  if (!IsToken(head->method) || head->target.empty()) return kHeadMalformed;
  if (std::memchr(head->target.data(), '\t', head->target.size())) return kHeadMalformed;
  // Only when the common "/..." is not there: this costs the usual request nothing.
  if (head->target.front() != '/' && head->target != "*" &&
      !SplitAbsoluteForm(head->target, authority, &head->target))
    return kHeadMalformed;
  while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
  return ParseVersion(line, head);
}

struct SFraming {
  std::uint64_t length = 0;
  bool haveLength = false;
  bool haveCoding = false;
  bool unknownCoding = false;
  int chunked = 0;
  int hosts = 0;
  int hostIndex = -1;  // of the delivered Host header
  bool haveWsVersion = false;
  bool haveWsKey = false;
};

// The comma-separated tokens of a Connection header, blanks around each ignored.
void NoteConnectionTokens(std::string_view value, SRequestHead* head) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    if (comma == std::string_view::npos) comma = value.size();
    const std::string_view token = TrimBlanks(value.substr(0, comma));
    if (EqualsNoCase(token, "close")) head->connectionClose = true;
    if (EqualsNoCase(token, "keep-alive")) head->connectionKeepAlive = true;
    value.remove_prefix(comma < value.size() ? comma + 1 : comma);
  }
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

// A header name, all token bytes, against a name in lower case made of
// letters, digits and '-'. Setting bit 5 of a token byte gives its lower
// case and gives no other token byte the value of a letter, a digit or a
// '-' (only control bytes share those), so the compare folds and tests
// eight bytes, then four, at a time.
bool NameIs(std::string_view name, std::string_view lower) {
  if (name.size() != lower.size()) return false;
  std::size_t i = 0;
  for (; i + 8 <= name.size(); i += 8) {
    std::uint64_t a, b;
    std::memcpy(&a, name.data() + i, 8);
    std::memcpy(&b, lower.data() + i, 8);
    if ((a | 0x2020202020202020ull) != b) return false;
  }
  if (i + 4 <= name.size()) {
    std::uint32_t a, b;
    std::memcpy(&a, name.data() + i, 4);
    std::memcpy(&b, lower.data() + i, 4);
    if ((a | 0x20202020u) != b) return false;
    i += 4;
  }
  for (; i < name.size(); ++i)
    if ((name[i] | 0x20) != lower[i]) return false;
  return true;
}

// The names the engine acts on, told apart by length and first byte, so
// that the other headers of a request cost one switch each.
enum class EHeaderName { kOther, kContentLength, kTransferEncoding, kHost, kConnection, kExpect, kWsVersion, kWsKey };

EHeaderName ClassifyName(std::string_view name) {
  const char first = FoldCase(name[0]);
  switch (name.size()) {
    case 4:
      if (first == 'h' && NameIs(name, "host")) return EHeaderName::kHost;
      break;
    case 6:
      if (first == 'e' && NameIs(name, "expect")) return EHeaderName::kExpect;
      break;
    case 10:
      if (first == 'c' && NameIs(name, "connection")) return EHeaderName::kConnection;
      break;
    case 14:
      if (first == 'c' && NameIs(name, "content-length")) return EHeaderName::kContentLength;
      break;
    case 17:
      if (first == 't' && NameIs(name, "transfer-encoding")) return EHeaderName::kTransferEncoding;
      if (first == 's' && NameIs(name, "sec-websocket-key")) return EHeaderName::kWsKey;
      break;
    case 21:
      if (first == 's' && NameIs(name, "sec-websocket-version")) return EHeaderName::kWsVersion;
      break;
    default:
      break;
  }
  return EHeaderName::kOther;
}

// The headers that decide where this request ends and whom it is for have
// their trailing blanks trimmed too, and must be read the same by any peer
// in front of us. delivered: h will be head->headers[head->headerCount].
bool NoteHeader(SHeaderView* h, bool delivered, std::size_t maxBody, SRequestHead* head, SFraming* f) {
  switch (ClassifyName(h->name)) {
    case EHeaderName::kContentLength: {
      h->value = TrimTrailingBlanks(h->value);
      std::uint64_t n = 0;
      if (!ParseLength(h->value, maxBody, &n)) return false;
      if (f->haveLength && n != f->length) return false;
      f->haveLength = true;
      f->length = n;
      break;
    }
    case EHeaderName::kTransferEncoding:
      h->value = TrimTrailingBlanks(h->value);
      NoteCodings(h->value, f);
      break;
    case EHeaderName::kHost:
      h->value = TrimTrailingBlanks(h->value);
      if (!IsHostValue(h->value) || ++f->hosts > 1) return false;
      if (delivered) f->hostIndex = head->headerCount;
      break;
    case EHeaderName::kConnection:
      NoteConnectionTokens(h->value, head);
      break;
    // The rest count only for the headers a script is given.
    case EHeaderName::kExpect:
      if (delivered && EqualsNoCase(TrimTrailingBlanks(h->value), "100-continue")) head->expectContinue = true;
      break;
    case EHeaderName::kWsVersion:
      if (delivered) f->haveWsVersion = true;
      break;
    case EHeaderName::kWsKey:
      if (delivered) f->haveWsKey = true;
      break;
    case EHeaderName::kOther:
      break;
  }
  return true;
}

// name ":" OWS value: the name a token that runs up to the colon, the value
// without the blanks before it. Anything else is not a header line: a line
// without a colon, a blank before the colon, and a line that starts with a
// blank (obsolete folding would glue it to the header before).
bool SplitHeaderLine(std::string_view line, SHeaderView* h) {
  std::size_t n = 0;
  while (n < line.size() && kTokenBytes.is[static_cast<unsigned char>(line[n])]) ++n;
  if (n == 0 || n == line.size() || line[n] != ':') return false;
  h->name = line.substr(0, n);
  std::size_t v = n + 1;
  while (v < line.size() && IsBlank(line[v])) ++v;
  h->value = line.substr(v);
  return true;
}

// What the framing headers together say, once every line is read.
long Frame(const SFraming& f, std::size_t maxBody, SRequestHead* head) {
  if (f.haveCoding && (f.haveLength || head->versionMinor == 0)) return kHeadMalformed;
  if (head->versionMinor == 1 && f.hosts == 0) return kHeadMalformed;
  if (f.haveCoding) {
    if (f.unknownCoding) return kHeadUnknownCoding;
    if (f.chunked != 1) return kHeadMalformed;
    head->chunked = true;
  }
  if (f.length > maxBody) return kHeadBodyTooLarge;
  head->contentLength = std::uint32_t(f.length);
  return 0;
}

// The eight bytes at p as one word, the first byte lowest.
std::uint64_t LoadWord(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

// A bit set in the byte of the first of the eight bytes that is below 0x20
// or is 0x7f (a control byte, or the CR or LF that the scan looks for),
// perhaps in later bytes too; 0 when none is.
std::uint64_t ControlBits(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  const std::uint64_t below = (w - kOnes * 0x20) & ~w & kHigh;
  const std::uint64_t del = w ^ (kOnes * 0x7f);
  return below | ((del - kOnes) & ~del & kHigh);
}

#ifdef __SSE2__
// The bytes ControlBits flags, sixteen at a time: one bit for each, in order.
unsigned ControlMask(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // A byte is at most 0x1f exactly when the smaller of it and 0x1f is itself.
  const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
  const __m128i del = _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f));
  return unsigned(_mm_movemask_epi8(_mm_or_si128(low, del)));
}
#endif

// From i, past the bytes that are neither control bytes nor line ends,
// sixteen or eight at a time: the index of the first byte that needs a look,
// or of the first of fewer than eight left unlooked at before len.
std::size_t SkipText(const char* buf, std::size_t len, std::size_t i) {
#ifdef __SSE2__
  while (i + 16 <= len) {
    if (const unsigned bits = ControlMask(buf + i)) return i + std::size_t(std::countr_zero(bits));
    i += 16;
  }
#endif
  while (i + 8 <= len) {
    if (const std::uint64_t bits = ControlBits(LoadWord(buf + i))) return i + std::size_t(std::countr_zero(bits)) / 8;
    i += 8;
  }
  return i;
}

// The empty line's end at or after `from`, kHeadIncomplete, or kHeadMalformed
// for a control byte or a CR that does not end a line.
long FindHeadEnd(const char* buf, std::size_t len, std::size_t from) {
  for (std::size_t i = from; i < len; ++i) {
    i = SkipText(buf, len, i);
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

// Everything the parse sets but the header views: those past headerCount
// are never read, so a kilobyte of them is not wiped per request.
void ClearHead(SRequestHead* head) {
  head->method = head->target = {};
  head->versionMinor = 0;
  head->headerCount = 0;
  head->contentLength = 0;
  head->chunked = head->expectContinue = head->websocketUpgrade = false;
  head->connectionClose = head->connectionKeepAlive = false;
}

// One header line of a head being read; false when it is refused. Inline
// in the one-pass reading, which takes every line of nearly every head.
inline bool TakeHeaderLine(std::string_view line, std::size_t maxBody, SRequestHead* head, SFraming* framing) {
  SHeaderView h;
  if (!SplitHeaderLine(line, &h)) return false;
  const bool delivered = head->headerCount < kMaxHeaders;
  if (!NoteHeader(&h, delivered, maxBody, head, framing)) return false;
  if (delivered) head->headers[head->headerCount++] = h;
  return true;
}

// What the lines together say, once the last is read.
long FinishHead(std::string_view authority, const SFraming& framing, std::size_t maxBody, SRequestHead* head) {
  // The target names the host, whatever Host says: a script reads the host
  // from its Host header, so that header shows the target's authority.
  if (!authority.empty() && framing.hostIndex >= 0) head->headers[framing.hostIndex].value = authority;
  head->websocketUpgrade = framing.haveWsVersion && framing.haveWsKey;
  return Frame(framing, maxBody, head);
}

long ParseLines(const char* p, const char* stop, std::size_t maxBody, SRequestHead* head) {
  ClearHead(head);
  std::string_view authority;
  if (const long bad = ParseRequestLine(NextLine(p, stop), head, &authority)) return bad;
  SFraming framing;
  for (;;) {
    std::string_view line = NextLine(p, stop);
    if (line.empty()) break;
    if (!TakeHeaderLine(line, maxBody, head, &framing)) return kHeadMalformed;
  }
  return FinishHead(authority, framing, maxBody, head);
}

constexpr long kLineIncomplete = -1;

// The LF that ends the line from i, kLineIncomplete, or kHeadMalformed for
// a control byte or a CR that does not end a line: every byte checked as
// FindHeadEnd checks it.
long LineEnd(const char* buf, std::size_t len, std::size_t i) {
  for (;; ++i) {
    i = SkipText(buf, len, i);
    if (i >= len) return kLineIncomplete;
    const unsigned char c = static_cast<unsigned char>(buf[i]);
    if (c == '\n') return long(i);
    // A CR is the line's end with the LF after it; the last byte so far, it waits for the next.
    if (c == '\r') return i + 1 == len ? kLineIncomplete : buf[i + 1] == '\n' ? long(i + 1) : kHeadMalformed;
    if (IsControl(c)) return kHeadMalformed;
  }
}

// A head read in one pass over its bytes: each line is found, checked and
// taken in turn. It answers exactly as the scan for the end followed by
// ParseLines does: a bad byte anywhere before the end comes first, then a
// head past the limit, then the first refusal of a line; so once a line is
// refused the rest is only checked.
long ParseWhole(const char* buf, std::size_t len, std::size_t start, SHeadScan* scan, SRequestHead* head,
                std::size_t maxBody) {
  ClearHead(head);
  std::string_view authority;
  SFraming framing;
  long refused = 0;
  bool first = true;
  std::size_t p = start;
  for (;;) {
    const long lf = LineEnd(buf, len, p);
    if (lf == kHeadMalformed) return kHeadMalformed;
    if (lf == kLineIncomplete) {
      if (len - start > kMaxHeadBytes) return Oversized(buf + start);
      scan->scanned = std::uint32_t(len);
      return kHeadIncomplete;
    }
    std::size_t lineEnd = std::size_t(lf);
    if (lineEnd > p && buf[lineEnd - 1] == '\r') --lineEnd;
    const std::string_view line(buf + p, lineEnd - p);
    p = std::size_t(lf) + 1;
    if (first) {
      first = false;
      refused = ParseRequestLine(line, head, &authority);
      continue;
    }
    if (line.empty()) break;
    if (!refused && !TakeHeaderLine(line, maxBody, head, &framing)) refused = kHeadMalformed;
  }
  scan->scanned = std::uint32_t(p);
  if (p - start > kMaxHeadBytes) return Oversized(buf + start);
  if (refused) return refused;
  const long bad = FinishHead(authority, framing, maxBody, head);
  return bad ? bad : long(p);
}

// Only empty lines, CR LF or LF alone, may come before the request line.
std::size_t SkipEmptyLines(const char* buf, std::size_t len, std::size_t i) {
  for (;;) {
    if (i < len && buf[i] == '\n')
      ++i;
    else if (i + 1 < len && buf[i] == '\r' && buf[i + 1] == '\n')
      i += 2;
    else
      return i;
  }
}

}  // namespace

long ParseRequestHead(const char* buf, std::size_t len, SHeadScan* scan, SRequestHead* head, std::size_t maxBody) {
  std::size_t start = scan->start;
  if (scan->scanned == start) {
    start = SkipEmptyLines(buf, len, start);
    scan->start = std::uint32_t(start);
    // Nothing of the head yet, or a CR that its next byte decides: it stays
    // unscanned, so the next call goes on skipping from it.
    if (start == len || (start + 1 == len && buf[start] == '\r')) {
      scan->scanned = std::uint32_t(start);
      return kHeadIncomplete;
    }
    // A request line starts with its method: a blank or a bare CR before it is refused at once.
    if (!kTokenBytes.is[static_cast<unsigned char>(buf[start])]) return kHeadMalformed;
    // Nothing of the head was scanned before: the usual case, a head that came in one read.
    return ParseWhole(buf, len, start, scan, head, maxBody);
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
