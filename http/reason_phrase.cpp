/*
 * Builds, at compile time, one text holding the status line of every code from kMinStatus to
 * kMaxStatus, back to back, with a table of the offsets where they begin. Lookup supplies the
 * phrase both when the text is measured and when it is filled, so the two passes agree on each
 * length. At run time the public functions only check the range and index the tables, with no
 * search, allocation or lock.
 */
#include "http/reason_phrase.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

struct SReason {
  int code;
  const char* phrase;
};

constexpr const char* kDefaultReason = "Server Error";

// Codes marked unused in the registry (306, 418) and temporary registrations
// are left out.
constexpr SReason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, kDefaultReason},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

constexpr int kCodes = kMaxStatus - kMinStatus + 1;

// Runs only in constant evaluation, so the linear search costs a request nothing.
constexpr const char* Lookup(int code) {
  for (const SReason& r : kReasons)
    if (r.code == code) return r.phrase;
  return kDefaultReason;
}

// The 000 holds the place of the three digits, so the fixed part is 15 bytes; 404 adds the 9 of
// "Not Found" and comes to 24. This must match what MakeStatusLines writes, byte for byte.
constexpr std::size_t LineLength(int code) {
  return std::char_traits<char>::length("HTTP/1.1 000 \r\n") + std::char_traits<char>::length(Lookup(code));
}

constexpr std::size_t TotalLength() {
  std::size_t n = 0;
  for (int code = kMinStatus; code <= kMaxStatus; ++code) n += LineLength(code);
  return n;
}

struct SStatusLines {
  const char* phrase[kCodes] = {};
  // One entry more than there are codes, so that a line's length is the next offset minus its own,
  // for the last code too. The line of 100 takes 23 bytes from offset 0, so that of 101 starts at
  // 23.
  std::uint32_t offset[kCodes + 1] = {};
  char text[TotalLength()] = {};
};

constexpr SStatusLines MakeStatusLines() {
  SStatusLines t;
  std::size_t at = 0;
  for (int code = kMinStatus; code <= kMaxStatus; ++code) {
    const int i = code - kMinStatus;
    t.phrase[i] = Lookup(code);
    t.offset[i] = std::uint32_t(at);
    for (const char* p = "HTTP/1.1 "; *p; ++p) t.text[at++] = *p;
    // 404 gives 4, then 40 % 10 = 0, then 4; three digits are enough because kMaxStatus is 999.
    t.text[at++] = char('0' + code / 100);
    t.text[at++] = char('0' + code / 10 % 10);
    t.text[at++] = char('0' + code % 10);
    t.text[at++] = ' ';
    for (const char* p = t.phrase[i]; *p; ++p) t.text[at++] = *p;
    t.text[at++] = '\r';
    t.text[at++] = '\n';
  }
  // Closes the line of kMaxStatus, which has no following line to mark its end.
  t.offset[kCodes] = std::uint32_t(at);
  return t;
}

constexpr SStatusLines kStatusLines = MakeStatusLines();

bool InRange(int code) { return code >= kMinStatus && code <= kMaxStatus; }

}  // namespace

const char* ReasonPhrase(int code) {
  return InRange(code) ? kStatusLines.phrase[code - kMinStatus] : kDefaultReason;
}

std::string_view StatusLine(int code) {
  if (!InRange(code)) return {};
  const int i = code - kMinStatus;
  return std::string_view(kStatusLines.text + kStatusLines.offset[i], kStatusLines.offset[i + 1] - kStatusLines.offset[i]);
}
