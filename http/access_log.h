// The access log: one line per answered request in the combined log format,
// as nginx's default "combined" writes it, so that standard log tools read it:
//   <client ip> - - [<day/Mon/year:HH:MM:SS +zone>] "<request line>" <status>
//   <body bytes> "<Referer>" "<User-Agent>"
// (one line; "-" for a missing value). The quoted fields are the client's
// bytes, escaped (http/log_text.h), so that no client can end a line or
// forge one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

struct SRequestHead;

struct SAccessEntry {
  std::uint32_t remoteIp = 0;    // network byte order
  std::string_view requestLine;  // as far as it was read; empty for none
  int status = 0;
  std::size_t bodyBytes = 0;
  std::optional<std::string_view> referer;  // none: the request carried no such header
  std::optional<std::string_view> userAgent;
};

// "10/Oct/2000:13:55:36 -0700"
constexpr std::size_t kLogTimeLength = 26;

// The local time of a second in the log's form. The zone's offset comes from
// the C library's local time, asked once per second, not once per line.
class CLogTime {
 public:
  std::string_view Stamp(std::time_t now);

 private:
  char m_text[kLogTimeLength] = {};
  std::time_t m_second = 0;
  bool m_valid = false;
};

// The first line of what a connection sent for a request: after the empty
// lines a client may send before a request, up to its line end, or all of
// input when no line end has come. Past kMaxLoggedRequestLine bytes it is cut
// there: a refused head may be longer than any head is let be.
std::string_view RequestLineOf(std::string_view input);
constexpr std::size_t kMaxLoggedRequestLine = 16384;

// The first header of that name (case-insensitive) among those delivered.
std::optional<std::string_view> HeaderValue(const SRequestHead& head, std::string_view name);

// Appends the entry's line, its line end included.
void AppendAccessLine(std::string& out, const SAccessEntry& entry, std::string_view stamp);

// The log of one server: owned by the server, used on its thread only.
class CAccessLog {
 public:
  explicit CAccessLog(std::FILE* out) : m_out(out) {}
  // Writes the entry's line now, whole, with one write; a line that cannot
  // be made or written is dropped, the request is not held up for it.
  void Write(const SAccessEntry& entry) noexcept;

 private:
  std::FILE* m_out;
  CLogTime m_time;
  // One entry's line, from the start of Write to its end: emptied before
  // each line, so it holds no request's bytes for the next; its memory is
  // kept unless a long line made it large.
  std::string m_line;
};
