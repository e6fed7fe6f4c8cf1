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

// The log of one server: owned by the server, used on its thread only. The
// lines of one pass go out together: one write of whole lines at the pass's
// end (Flush), or sooner once kFlushBytes wait. A write per line cost a
// keep-alive server a fifth of its throughput into a pipe (the journal's
// case), most of it in waking the reader; a pass's lines together cost one
// wake-up. A line is never split between writes, so lines of several
// threads never interleave.
class CAccessLog {
 public:
  explicit CAccessLog(std::FILE* out) : m_out(out) {}
  ~CAccessLog() { Flush(); }
  CAccessLog(const CAccessLog&) = delete;
  CAccessLog& operator=(const CAccessLog&) = delete;

  // Adds the entry's line, stamped now; a line that cannot be made is
  // dropped, the request is not held up for it.
  void Add(const SAccessEntry& entry) noexcept;
  // Writes the lines added since the last flush, whole, with one write; what
  // the output will not take is dropped.
  void Flush() noexcept;

  static constexpr std::size_t kFlushBytes = 64 * 1024;

 private:
  std::FILE* m_out;
  CLogTime m_time;
  // Finished lines only, copies already escaped, waiting for the write:
  // nothing reads them but Flush, which empties the buffer. Its memory is
  // kept unless a long line made it large.
  std::string m_lines;
};
